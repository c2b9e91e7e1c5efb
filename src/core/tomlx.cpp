/*
 * Implements the strict TOML reader. `parse` turns toml++'s parse exception into an `Error` that
 * carries the position, and `Table::open` refuses a table that holds any key outside the given
 * list. The typed getters share one path: they look the key up with `node` and treat an absent key
 * as empty or as the fallback. A value of another kind is refused with `invalid_type`, whose
 * message pairs `describe` of the value with the expected kind at the value's position. `table`
 * and `tables` reopen nested tables through `open`, so the key check repeats at every level.
 */
#include "core/tomlx.hpp"

#include <algorithm>

namespace vossik_core::tomlx {
namespace {

// Errors about a value point at where that value starts in the document, taken from the node's
// source region.
Error at(const toml::node& node, std::string reason) {
  const auto pos = node.source().begin;
  return Error(std::move(reason), pos.line, pos.column);
}

// Phrases the allowed keys by their count: none, `a`, `a` or `b`, or, for three or more, one of
// `a`, `b`, `c`, each in backticks.
std::string expected_keys(const std::vector<std::string>& keys) {
  if (keys.empty()) return "there are no fields";
  if (keys.size() == 1) return fmt::format("expected `{}`", keys[0]);
  if (keys.size() == 2) return fmt::format("expected `{}` or `{}`", keys[0], keys[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", keys[i]);
  }
  return out;
}

}  // namespace

std::string Error::message() const {
  if (line == 0) return reason;
  return fmt::format("{} at line {}, column {}", reason, line, column);
}

Result<toml::table> parse(std::string_view text) {
  // toml++ reports syntax faults, a key given twice among them, by throwing; the throw becomes an
  // error value, so callers only ever handle `Result`.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto pos = e.source().begin;
    return std::unexpected(Error(std::string(e.description()), pos.line, pos.column));
  }
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      // The string goes in as it is between double quotes, with no escaping.
      std::string out = "string \"";
      out += node.as_string()->get();
      out += '"';
      return out;
    }
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    // A node of no type falls out of the switch and is described as "nothing".
    case toml::node_type::none: break;
  }
  return "nothing";
}

Error invalid_type(const toml::node& node, std::string_view expected) {
  return at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Result<Table> Table::open(const toml::table& table, std::initializer_list<std::string_view> keys) {
  // The listed keys are copied into owned strings before delegating.
  return open(table, std::vector<std::string>(keys.begin(), keys.end()));
}

Result<Table> Table::open(const toml::table& table, std::vector<std::string> keys) {
  // The map is ordered by key; report the unknown key that comes first in the document.
  const toml::key* first = nullptr;
  // Every key is scanned rather than stopping at the first unknown one: iteration follows key
  // order, so the earliest in the document is kept by comparing line, then column. With `zz = 1`,
  // `b = 2`, `a = 3` and only `a` known, `zz` at 1:1 beats `b` at 2:1.
  for (const auto& [key, value] : table) {
    if (std::find(keys.begin(), keys.end(), key.str()) != keys.end()) continue;
    const auto here = key.source().begin;
    if (first == nullptr || here.line < first->source().begin.line ||
        (here.line == first->source().begin.line && here.column < first->source().begin.column)) {
      first = &key;
    }
  }
  if (first != nullptr) {
    const auto pos = first->source().begin;
    return std::unexpected(
        Error(fmt::format("unknown field `{}`, {}", first->str(), expected_keys(keys)), pos.line, pos.column));
  }
  return Table(table, std::move(keys));
}

const toml::node* Table::node(std::string_view key) const { return table_->get(key); }

// An absent key has no position of its own, so the error points at the start of the table that
// should have held it.
Error Table::missing(std::string_view key) const {
  const auto pos = table_->source().begin;
  return Error(fmt::format("missing field `{}`", key), pos.line, pos.column);
}

Result<std::optional<std::string>> Table::optional_string(std::string_view key) const {
  const toml::node* n = node(key);
  // Absence is a success with an empty optional; only a present value of another kind is an error.
  if (n == nullptr) return std::optional<std::string>{};
  const auto* s = n->as_string();
  if (s == nullptr) return std::unexpected(invalid_type(*n, "a string"));
  return std::optional<std::string>(s->get());
}

Result<std::string> Table::string(std::string_view key) const {
  // A type error from `optional_string` passes through unchanged; only absence becomes the
  // missing-field error.
  auto v = VOSSIK_TRY(optional_string(key));
  if (!v) return std::unexpected(missing(key));
  return std::move(*v);
}

Result<std::string> Table::string_or(std::string_view key, std::string_view fallback) const {
  auto v = VOSSIK_TRY(optional_string(key));
  return v ? std::move(*v) : std::string(fallback);
}

Result<std::optional<bool>> Table::optional_boolean(std::string_view key) const {
  const toml::node* n = node(key);
  if (n == nullptr) return std::optional<bool>{};
  const auto* b = n->as_boolean();
  if (b == nullptr) return std::unexpected(invalid_type(*n, "a boolean"));
  return std::optional<bool>(b->get());
}

Result<bool> Table::boolean_or(std::string_view key, bool fallback) const {
  auto v = VOSSIK_TRY(optional_boolean(key));
  return v.value_or(fallback);
}

Result<std::optional<double>> Table::optional_float(std::string_view key) const {
  const toml::node* n = node(key);
  if (n == nullptr) return std::optional<double>{};
  // A float passes as it is, and an integer is widened to double, so `fi = 2` reads as 2.0; any
  // other kind is refused as not a number.
  if (const auto* f = n->as_floating_point()) return std::optional<double>(f->get());
  if (const auto* i = n->as_integer()) return std::optional<double>(static_cast<double>(i->get()));
  return std::unexpected(invalid_type(*n, "a number"));
}

Result<std::vector<std::string>> Table::strings(std::string_view key) const {
  std::vector<std::string> out;
  const toml::node* n = node(key);
  // An absent key gives the empty list, not an error.
  if (n == nullptr) return out;
  const auto* array = n->as_array();
  if (array == nullptr) return std::unexpected(invalid_type(*n, "a sequence"));
  out.reserve(array->size());
  // Stops at the first element that is not a string and reports that element's position, not the
  // array's.
  for (const toml::node& element : *array) {
    const auto* s = element.as_string();
    if (s == nullptr) return std::unexpected(invalid_type(element, "a string"));
    out.push_back(s->get());
  }
  return out;
}

Result<std::map<std::string, std::string>> Table::string_map(std::string_view key) const {
  std::map<std::string, std::string> out;
  const toml::node* n = node(key);
  if (n == nullptr) return out;
  const auto* t = n->as_table();
  if (t == nullptr) return std::unexpected(invalid_type(*n, "a map"));
  for (const auto& [k, value] : *t) {
    const auto* s = value.as_string();
    if (s == nullptr) return std::unexpected(invalid_type(value, "a string"));
    // Keys are kept as written, colons included; the map orders them by key.
    out.emplace(std::string(k.str()), s->get());
  }
  return out;
}

Result<std::optional<Table>> Table::table(std::string_view key, std::initializer_list<std::string_view> keys) const {
  const toml::node* n = node(key);
  if (n == nullptr) return std::optional<Table>{};
  const auto* t = n->as_table();
  if (t == nullptr) return std::unexpected(invalid_type(*n, "a table"));
  // An unknown-key error from the sub-table passes through unchanged.
  return std::optional<Table>(VOSSIK_TRY(open(*t, keys)));
}

Result<std::vector<Table>> Table::tables(std::string_view key, std::initializer_list<std::string_view> keys) const {
  std::vector<Table> out;
  const toml::node* n = node(key);
  if (n == nullptr) return out;
  const auto* array = n->as_array();
  if (array == nullptr) return std::unexpected(invalid_type(*n, "a sequence"));
  out.reserve(array->size());
  // Every element is opened under the same keys; the first element that is not a table, or that
  // holds an unknown key, fails the whole list.
  for (const toml::node& element : *array) {
    const auto* t = element.as_table();
    if (t == nullptr) return std::unexpected(invalid_type(element, "a table"));
    out.push_back(VOSSIK_TRY(open(*t, keys)));
  }
  return out;
}

}  // namespace vossik_core::tomlx
