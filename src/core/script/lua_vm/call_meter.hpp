// The meter of a kernel started by a Lua call: work and density evaluations go to the call's
// instruction budget at the meter's rate (charges.hpp; density evaluations at SAMPLE_OCTAVE),
// charged before the work (what a charge rounds up is credited to the next); scratch memory
// goes to the host's memory account and is given back when the meter is dropped. Past either
// limit the charge raises in the calling mod (the budget error, or the memory error), which
// unwinds the kernel.
#pragma once

#include <lua.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/detgen/meter.hpp"
#include "core/script/lua_vm/charges.hpp"

namespace vossik_core::script::lua_vm {

class CallMeter final : public detgen::meter::Meter {
 public:
  explicit CallMeter(lua_State* L, charges::Rate rate = charges::WORK_UNIT) : L_(L), rate_(rate) {}
  CallMeter(const CallMeter&) = delete;
  CallMeter& operator=(const CallMeter&) = delete;
  ~CallMeter() override;

  void work(std::uint64_t units) override;
  void evaluation(const detgen::density::Density& d, std::uint64_t samples) override;
  void hold(std::size_t bytes) override;
  // The rate of later work (a kernel's own units after the list it read).
  void set_rate(charges::Rate rate) {
    rate_ = rate;
    credit_ = 0;
  }
  // Holds more for a vector about to grow past its capacity: the bytes of the new capacity
  // beyond the old one, once it is reached. Answers the new capacity to reserve.
  template <class T>
  std::size_t grow(const std::vector<T>& v) {
    if (v.size() < v.capacity()) return v.capacity();
    const std::size_t capacity = v.capacity() == 0 ? 16 : v.capacity() * 2;
    hold((capacity - v.capacity()) * sizeof(T));
    return capacity;
  }

 private:
  lua_State* L_;
  charges::Rate rate_;
  std::uint64_t credit_ = 0;  // units × rate_.instructions already paid for
  std::size_t held_ = 0;
};

// Charges a call for the messages it had made: one for each of `told` players, each `bytes`
// long (charges::MESSAGE and MESSAGE_BYTE).
void charge_messages(lua_State* L, std::uint64_t told, std::size_t bytes);

// Charges a give or a take, once it has answered, for the `walked` slots of the inventory view
// it walked (charges::SLOT_WALKED), without raising: what it moved has moved, and the answer
// says how much; the budget stops the call at its next instruction.
void note_slots_walked(lua_State* L, std::size_t walked);

// Appends `value` to `v`, charging the growth of its capacity to `meter` first.
template <class T>
void push_metered(CallMeter& meter, std::vector<T>& v, T value) {
  v.reserve(meter.grow(v));
  v.push_back(std::move(value));
}

}  // namespace vossik_core::script::lua_vm
