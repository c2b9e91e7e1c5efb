// Checks a dialog passes before it leaves the server, and the check of the cell list a
// shape editor reports back. Failures are UiError values with fixed texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/ui/tree.hpp"

namespace vossik_core::ui::limits {

class UiError final : public ErrorWithSource {
 public:
  enum class Kind { TooDeep, TooManyNodes, TextTooLong, TooManyEntries, Malformed };

  static UiError too_deep(std::size_t found, std::size_t limit) { return {Kind::TooDeep, {}, {}, found, limit}; }
  static UiError too_many_nodes(std::size_t found, std::size_t limit) {
    return {Kind::TooManyNodes, {}, {}, found, limit};
  }
  // `field` is a fixed name; its text must outlive the error.
  static UiError text_too_long(std::string_view field, std::size_t found, std::size_t limit) {
    return {Kind::TextTooLong, field, {}, found, limit};
  }
  static UiError too_many_entries(std::string_view field, std::size_t found, std::size_t limit) {
    return {Kind::TooManyEntries, field, {}, found, limit};
  }
  static UiError malformed(std::string what) { return {Kind::Malformed, {}, std::move(what), 0, 0}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view field() const { return field_; }
  [[nodiscard]] std::size_t found() const { return found_; }
  [[nodiscard]] std::size_t limit() const { return limit_; }
  [[nodiscard]] std::string message() const override;

 private:
  UiError(Kind kind, std::string_view field, std::string what, std::size_t found, std::size_t limit)
      : kind_(kind), field_(field), what_(std::move(what)), found_(found), limit_(limit) {}
  Kind kind_;
  std::string_view field_;
  std::string what_;
  std::size_t found_;
  std::size_t limit_;
};

// The bounds a dialog keeps, all counts and byte lengths.
struct Limits {
  std::size_t depth;             // levels of nesting, the root being level 1
  std::size_t widgets;           // nodes in a tree
  std::size_t text;              // a name, a text of a label, button, checkbox or input, an option, a view id
  std::size_t tooltip;           // a tooltip
  std::size_t dropdown_options;  // options of one dropdown
  std::size_t grid_slots;        // slots one item grid shows
};

// The tree against `limits`, first failure found: an empty tree, the node count, then each
// node in index order (name, tooltip, its kind's fields, its child range), then a walk from
// the root that finds nesting too deep and children claimed twice. Nodes no parent claims
// are not walked and are no error. One claim byte per node and one explicit stack.
[[nodiscard]] std::expected<void, UiError> check(const tree::Tree& tree, const Limits& limits);

// A shape editor's cells against its mask: no cells pass; 27 cells pass when the mask of
// their non-zero entries (bit i for cell i) is `shape`; any other count fails.
[[nodiscard]] std::expected<void, UiError> check_editor_cells(std::uint32_t shape,
                                                              std::span<const std::uint16_t> cells);

}  // namespace vossik_core::ui::limits
