// A strict reader over toml++: every table is opened with the list of keys it may hold, and
// a key outside that list, a value of the wrong type or a number out of range is refused
// with a message that names the key and where it stands in the document.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/error.hpp"

namespace vossik_core::tomlx {

struct Error final : ErrorWithSource {
  std::string reason;
  std::uint32_t line = 0;  // 0 when the position is unknown
  std::uint32_t column = 0;

  explicit Error(std::string r, std::uint32_t l = 0, std::uint32_t c = 0) : reason(std::move(r)), line(l), column(c) {}
  [[nodiscard]] std::string message() const override;
};

template <class T>
using Result = std::expected<T, Error>;

// Parses a whole document.
[[nodiscard]] Result<toml::table> parse(std::string_view text);

// How a value is described in a type error: "integer `3`", "string \"x\"", "table", ...
[[nodiscard]] std::string describe(const toml::node& node);

// A refusal of `node` as a value of the wrong type; `expected` reads "a string", "u32", ...
[[nodiscard]] Error invalid_type(const toml::node& node, std::string_view expected);

// One table of a document, opened under its known keys. It borrows the document, which
// must outlive it.
class Table {
 public:
  // Refuses the first key (in document order) that `keys` does not list.
  [[nodiscard]] static Result<Table> open(const toml::table& table, std::initializer_list<std::string_view> keys);
  [[nodiscard]] static Result<Table> open(const toml::table& table, std::vector<std::string> keys);

  // The raw value under a key, or nullptr.
  [[nodiscard]] const toml::node* node(std::string_view key) const;
  [[nodiscard]] const toml::table& raw() const { return *table_; }

  [[nodiscard]] Result<std::string> string(std::string_view key) const;  // required
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
  [[nodiscard]] Result<std::string> string_or(std::string_view key, std::string_view fallback) const;
  [[nodiscard]] Result<bool> boolean_or(std::string_view key, bool fallback) const;
  [[nodiscard]] Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  [[nodiscard]] Result<std::optional<double>> optional_float(std::string_view key) const;
  // A list of strings; empty when the key is absent.
  [[nodiscard]] Result<std::vector<std::string>> strings(std::string_view key) const;

  // An integer that must fit `Int`.
  template <std::integral Int>
  [[nodiscard]] Result<std::optional<Int>> optional_integer(std::string_view key) const {
    const toml::node* n = node(key);
    if (n == nullptr) return std::optional<Int>{};
    const auto* value = n->as_integer();
    if (value == nullptr) return std::unexpected(invalid_type(*n, integer_name<Int>()));
    const std::int64_t raw_value = value->get();
    if (!std::in_range<Int>(raw_value)) {
      const auto pos = n->source().begin;
      return std::unexpected(
          Error(fmt::format("invalid value: integer `{}`, expected {}", raw_value, integer_name<Int>()), pos.line,
                pos.column));
    }
    return std::optional<Int>(static_cast<Int>(raw_value));
  }
  template <std::integral Int>
  [[nodiscard]] Result<Int> integer_or(std::string_view key, Int fallback) const {
    auto v = optional_integer<Int>(key);
    if (!v) return std::unexpected(std::move(v).error());
    return v->value_or(fallback);
  }

  // A table whose keys are free and whose values are strings; empty when absent.
  [[nodiscard]] Result<std::map<std::string, std::string>> string_map(std::string_view key) const;

  // A sub-table opened under its own keys, or nothing when absent.
  [[nodiscard]] Result<std::optional<Table>> table(std::string_view key,
                                                   std::initializer_list<std::string_view> keys) const;
  // A list of tables ("[[key]]"), each opened under `keys`; empty when absent.
  [[nodiscard]] Result<std::vector<Table>> tables(std::string_view key,
                                                  std::initializer_list<std::string_view> keys) const;

  // A required key that is absent.
  [[nodiscard]] Error missing(std::string_view key) const;

 private:
  Table(const toml::table& t, std::vector<std::string> keys) : table_(&t), keys_(std::move(keys)) {}

  template <std::integral Int>
  static std::string integer_name() {
    return fmt::format("{}{}", std::is_signed_v<Int> ? 'i' : 'u', sizeof(Int) * 8);
  }

  const toml::table* table_;
  std::vector<std::string> keys_;
};

}  // namespace vossik_core::tomlx
