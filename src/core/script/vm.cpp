#include "core/script/vm.hpp"

#include <fmt/format.h>

namespace vossik_core::script::vm {

namespace {
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
}  // namespace

std::string ScriptError::message() const {
  return std::visit(
      Overload{
          [](const Vm& v) { return fmt::format("could not initialise the {} script VM", v.backend); },
          [](const Load& v) { return fmt::format("mod `{}` failed to load", v.mod_id); },
          [](const Runtime& v) { return fmt::format("mod `{}` errored in {}", v.mod_id, v.context); },
          [](const BudgetExceeded& v) {
            return fmt::format("mod `{}` exceeded its instruction budget in {}", v.mod_id, v.context);
          },
          [](const OutOfMemory& v) {
            return fmt::format("mod `{}` exceeded the script memory limit in {}", v.mod_id, v.context);
          },
          [](const RegistrationClosed& v) {
            return fmt::format("mod `{}` tried to register `{}` after registration closed", v.mod_id,
                               v.what);
          },
      },
      value_);
}

std::string ScriptError::debug() const {
  auto q = [](const std::string& s) { return debug_quote(s); };
  return std::visit(
      Overload{
          [&](const Vm& v) { return fmt::format("Vm {{ backend: {}, detail: {} }}", q(v.backend), q(v.detail)); },
          [&](const Load& v) {
            return fmt::format("Load {{ mod_id: {}, detail: {} }}", q(v.mod_id), q(v.detail));
          },
          [&](const Runtime& v) {
            return fmt::format("Runtime {{ mod_id: {}, context: {}, detail: {} }}", q(v.mod_id),
                               q(v.context), q(v.detail));
          },
          [&](const BudgetExceeded& v) {
            return fmt::format("BudgetExceeded {{ mod_id: {}, context: {} }}", q(v.mod_id), q(v.context));
          },
          [&](const OutOfMemory& v) {
            return fmt::format("OutOfMemory {{ mod_id: {}, context: {} }}", q(v.mod_id), q(v.context));
          },
          [&](const RegistrationClosed& v) {
            return fmt::format("RegistrationClosed {{ mod_id: {}, what: {} }}", q(v.mod_id), q(v.what));
          },
      },
      value_);
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool FaultedSet::contains(std::string_view mod_id) const {
  std::lock_guard lock(mutex_);
  return ids_.find(mod_id) != ids_.end();
}

void FaultedSet::insert(std::string_view mod_id) {
  std::lock_guard lock(mutex_);
  if (ids_.find(mod_id) == ids_.end()) ids_.emplace(mod_id);
}

std::vector<std::string> FaultedSet::sorted() const {
  std::lock_guard lock(mutex_);
  return {ids_.begin(), ids_.end()};
}

}  // namespace vossik_core::script::vm
