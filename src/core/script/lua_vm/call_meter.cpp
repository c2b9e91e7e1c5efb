/*
 * Charges a kernel's costs to the Lua call that started it. Work units are scaled by the meter's
 * rate and rounded up to whole instructions, and the overpaid remainder is kept as credit against
 * later work. Density evaluations are charged per sample-octave with no credit. Scratch bytes go
 * to the native memory account and are given back when the meter is destroyed.
 */
#include "core/script/lua_vm/call_meter.hpp"

#include <limits>

#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/density.hpp"
#include "core/script/lua_vm/handle.hpp"

namespace vossik_core::script::lua_vm {

CallMeter::~CallMeter() {
  // held_ is changed only by hold, so this returns the sum of every hold's bytes.
  if (held_ != 0) release_native(L_, held_);
}

void CallMeter::work(std::uint64_t units) {
  // In scaled units (instructions × per): credit_ is what earlier rounding paid ahead.
  const std::uint64_t scaled = units > std::numeric_limits<std::uint64_t>::max() / rate_.instructions
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : units * rate_.instructions;
  // Saturated input (max) exceeds any credit and falls through to a saturating charge.
  if (scaled <= credit_) {
    credit_ -= scaled;
    return;
  }
  const std::uint64_t owed = scaled - credit_;
  // At WORK_UNIT {1,16}, work(20) has owed 20 and charges 1+1 = 2 instructions, which pays for 32
  // scaled units; credit becomes 12, so a later work(5) is covered and leaves 7.
  const std::uint64_t instructions = owed / rate_.per + (owed % rate_.per != 0 ? 1 : 0);
  credit_ = owed % rate_.per != 0 ? rate_.per - owed % rate_.per : 0;
  budget::charge(L_, instructions);
}

void CallMeter::evaluation(const detgen::density::Density& d, std::uint64_t samples) {
  // A kernel evaluates in a loop over scratch it set up once: the samples alone.
  budget::charge(L_, charges::instructions_for(evaluation_units(d, samples), charges::SAMPLE_OCTAVE));
}

void CallMeter::hold(std::size_t bytes) {
  // The bytes are counted into held_ only after the charge, so a refused charge raises first.
  if (!charge_native(L_, bytes)) handle::raise_out_of_memory(L_);
  held_ += bytes;
}

void charge_messages(lua_State* L, std::uint64_t told, std::size_t bytes) {
  // No players means no charge, not even the fixed MESSAGE part.
  if (told == 0) return;
  // With told 3 and bytes 10, one is 64 + 3 = 67, so the call is charged 201.
  const std::uint64_t one = charges::MESSAGE + charges::instructions_for(bytes, charges::MESSAGE_BYTE);
  budget::charge(L, told > std::numeric_limits<std::uint64_t>::max() / one ? std::numeric_limits<std::uint64_t>::max()
                                                                           : told * one);
}

void note_slots_walked(lua_State* L, std::size_t walked) {
  // A state with no counter is noted nothing.
  if (budget::Counter* counter = budget::counter_of(L)) {
    budget::note(*counter, charges::instructions_for(walked, charges::SLOT_WALKED));
  }
}

}  // namespace vossik_core::script::lua_vm
