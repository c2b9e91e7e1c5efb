#include "core/script/lua_vm/call_meter.hpp"

#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/density.hpp"
#include "core/script/lua_vm/handle.hpp"

namespace vossik_core::script::lua_vm {

CallMeter::~CallMeter() {
  if (held_ != 0) release_native(L_, held_);
}

void CallMeter::work(std::uint64_t units) {
  if (units <= credit_) {
    credit_ -= units;
    return;
  }
  const std::uint64_t owed = units - credit_;
  const std::uint64_t instructions = owed / UNITS_PER_INSTRUCTION + (owed % UNITS_PER_INSTRUCTION != 0 ? 1 : 0);
  credit_ = instructions * UNITS_PER_INSTRUCTION - owed;
  budget::charge(L_, instructions);
}

void CallMeter::evaluation(const detgen::density::Density& d, std::uint64_t samples) {
  work(evaluation_units(d, samples));
}

void CallMeter::hold(std::size_t bytes) {
  if (!charge_native(L_, bytes)) handle::raise_out_of_memory(L_);
  held_ += bytes;
}

}  // namespace vossik_core::script::lua_vm
