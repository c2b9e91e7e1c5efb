/*
 * Turns ScriptError values into display and debugging text, quotes strings for that debugging
 * text, keeps the locked set of disabled mods, and resolves tools' named speeds into speeds per
 * material. message and debug pick a formatter by the variant's held alternative. debug passes
 * every string field through debug_quote. debug_quote checks the whole text for UTF-8 once, then
 * walks it code point by code point. resolve_tool_speeds makes two passes over each tool's speeds,
 * tags before direct names, so that direct names win.
 */
#include "core/script/vm.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"

namespace vossik_core::script::vm {

namespace {
// Merges the lambdas into one callable, so std::visit calls the lambda whose parameter type
// matches the alternative held.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
}  // namespace

std::string ScriptError::message() const {
  return std::visit(Overload{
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
  // Every string field is shown quoted and escaped; a mod id holding a tab, for example, prints as
  // "a\tb".
  auto q = [](const std::string& s) { return debug_quote(s); };
  return std::visit(
      Overload{
          [&](const Vm& v) { return fmt::format("Vm {{ backend: {}, detail: {} }}", q(v.backend), q(v.detail)); },
          [&](const Load& v) { return fmt::format("Load {{ mod_id: {}, detail: {} }}", q(v.mod_id), q(v.detail)); },
          [&](const Runtime& v) {
            return fmt::format("Runtime {{ mod_id: {}, context: {}, detail: {} }}", q(v.mod_id), q(v.context),
                               q(v.detail));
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

namespace {

// Whether a character is shown as \u{hex} in the debugging form: controls, separators
// other than the space, format characters, combining marks,
// private use and noncharacters.
bool escaped(char32_t c) {
  // Escapes C0 controls, DEL, C1 controls and the no-break space 0xA0; the plain space 0x20 falls
  // through and is kept.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  // Below the combining marks only the soft hyphen is escaped, so Latin-1 letters such as é (0xE9)
  // stay as they are.
  if (c < 0x300) return c == 0xAD;
  if (c <= 0x36F) return true;  // combining diacritical marks
  if (c == 0x034F || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x1680 || c == 0x180E) return true;
  if (c >= 0x0600 && c <= 0x0605) return true;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F)) return true;
  if (c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;                              // private use
  // Masking keeps the low 16 bits, so this catches the last two code points of every plane, e.g.
  // 0xFFFE, 0x1FFFE and 0x10FFFF.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return true;  // noncharacters
  if (c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F)) return true;          // tags
  return c >= 0xF0000;                                                      // private use planes
}

// The code point starting at `text[i]` of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  // Reads without bounds checks: the caller has validated the text, so every continuation byte
  // exists.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  const char32_t lead = b(0);
  if (lead < 0x80) return {lead, 1};
  // For "é", C3 A9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = (3 << 6) | 0x29 = 0xE9, length 2.
  if (lead < 0xE0) return {((lead & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  return {((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
}

// Bytes that are not UTF-8 as a byte-string literal.
std::string byte_quote(std::string_view bytes) {
  std::string out = "b\"";
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Printable ASCII is copied; any other byte becomes two lowercase hex digits, e.g. 0xFF as
        // \xff.
        if (byte >= 0x20 && byte < 0x7F) {
          out += c;
        } else {
          out += fmt::format("\\x{:02x}", byte);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  // The check covers the whole text, so one bad byte puts the entire text into b"..." form, not
  // just that byte.
  if (!text::is_valid_utf8(text)) return byte_quote(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = decode(text, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          // Copies the code point's original bytes rather than re-encoding c.
          out.append(text.substr(i, len));
        }
    }
    i += len;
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
  // Emplacing from a string_view builds a std::string; the find skips that work, and a repeat
  // insert leaves the set unchanged.
  if (ids_.find(mod_id) == ids_.end()) ids_.emplace(mod_id);
}

std::vector<std::string> FaultedSet::sorted() const {
  std::lock_guard lock(mutex_);
  // std::set with std::less<> already holds the ids in ascending bytewise order, so a plain copy
  // is sorted.
  return {ids_.begin(), ids_.end()};
}

std::size_t FaultedSet::size() const {
  std::lock_guard lock(mutex_);
  return ids_.size();
}

}  // namespace vossik_core::script::vm

namespace vossik_core::script::vm {

std::map<std::string, std::map<material::MaterialId, float>> resolve_tool_speeds(
    std::span<const Tool> tools, std::span<const BlockRules> blocks,
    const std::map<std::string, material::MaterialId>& ids) {
  std::map<std::string, std::map<material::MaterialId, float>> out;
  for (const Tool& tool : tools) {
    std::map<material::MaterialId, float> speeds;
    // Tags first, the higher speed where two reach one block; blocks named directly then
    // override whatever their tags gave them.
    for (const auto& [key, speed] : tool.speeds) {
      if (!key.starts_with('#')) continue;
      const std::string_view tag = std::string_view(key).substr(1);
      // Set before the id lookup: a tag whose blocks are all missing from ids raises no warning,
      // yet it adds no speeds.
      bool carried = false;
      for (const BlockRules& block : blocks) {
        if (std::find(block.tags.begin(), block.tags.end(), tag) == block.tags.end()) continue;
        carried = true;
        const auto id = ids.find(block.block);
        if (id == ids.end()) continue;
        // Where "#stone" 2.0 and "#rock" 3.0 both reach one block, that block ends at 3.0 whatever
        // their order.
        const auto [at, inserted] = speeds.emplace(id->second, speed);
        if (!inserted) at->second = std::max(at->second, speed);
      }
      if (!carried) {
        log::warn("vossik_core::script::vm", "register_tool: speeds names a tag no block carries; ignored",
                  {{"tool", tool.id}, {"tag", tag}});
      }
    }
    for (const auto& [key, speed] : tool.speeds) {
      if (key.starts_with('#')) continue;
      // operator[] overwrites any tag speed, so a block tagged at 3.0 and named at 1.5 ends at
      // 1.5. Duplicate names: the last one wins. Names absent from ids are dropped without a
      // warning.
      if (const auto id = ids.find(key); id != ids.end()) speeds[id->second] = speed;
    }
    // Every tool gets an entry, even an empty one; a later tool with the same id replaces the
    // earlier one's map.
    out[tool.id] = std::move(speeds);
  }
  return out;
}

}  // namespace vossik_core::script::vm
