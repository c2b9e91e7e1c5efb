// The widget tables of a dialog read into a widget tree.
#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/dialogs.hpp"
#include "core/script/lua_vm/exports.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/walk.hpp"
#include "core/script/readers.hpp"
#include "core/script/runaway.hpp"
#include "core/text.hpp"

namespace vossik_core::script::lua_vm {

namespace {

namespace widget = ui::tree::widget;

// 27 low bits set, one per cell of a block: the occupancy mask shape_editor_of builds when all 27
// cells are filled.
constexpr std::uint32_t FULL_SHAPE = 0x7FFFFFF;

// Charges the running call for stepping over one table entry whose text, if any, is looked
// at but not copied: a key compared with the field names, a value passed over.
void charge_step(lua_State* L) {
  // A fixed charge per entry, whatever the size of its key or value.
  constexpr std::uint64_t STEP_UNITS = 4;
  budget::charge(L, STEP_UNITS);
}

// Field `key` of the table at `table` by ordinary indexing, converted to T or raised.
template <class T>
T read(lua_State* L, int table, std::string_view key) {
  // A value of the wrong type raises its conversion error; with T a std::optional, nil comes back
  // as none.
  auto value = binding::field<T>(L, table, key);
  if (!value) binding::raise(L, value.error());
  return std::move(*value);
}

// Field `key` as an optional text; its bytes are held on the meter before they are copied.
std::optional<std::string> text_field(lua_State* L, int table, std::string_view key, CallMeter& meter) {
  binding::push(L, key);
  lua_gettable(L, table);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  // A present value is charged as an entry; only a string's byte length is held on the meter
  // before from_lua copies it, and a conversion error is raised after the pop.
  charge_entry(L, -1);
  if (lua_type(L, -1) == LUA_TSTRING) meter.hold(lua_rawlen(L, -1));
  auto text = binding::from_lua<std::string>(L, -1);
  lua_pop(L, 1);
  if (!text) binding::raise(L, text.error());
  return std::move(*text);
}

std::string text_or_empty(lua_State* L, int table, std::string_view key, CallMeter& meter) {
  // Absent gives an empty string; a present value of the wrong type still raises.
  return text_field(L, table, key, meter).value_or(std::string());
}

// Field `key` as a text that must be there: absent is the conversion error of nil.
std::string required_text(lua_State* L, int table, std::string_view key, CallMeter& meter) {
  auto text = text_field(L, table, key, meter);
  if (!text) binding::raise(L, binding::LuaError::from_lua("nil", binding::type_name<std::string>));
  return std::move(*text);
}

// Field `key` as an optional boolean: nil is none, a boolean itself, anything else refused.
std::optional<bool> boolean_field(lua_State* L, int table, std::string_view key) {
  binding::push(L, key);
  const int type = lua_gettable(L, table);
  if (type == LUA_TNIL) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  // No truthiness: 0, "yes" or a table raise rather than counting as true.
  if (type != LUA_TBOOLEAN) binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "boolean"));
  const bool value = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return value;
}

// A one-based position as the zero-based index it names; 0 and absent stay 0.
std::uint16_t zero_based(std::optional<std::uint16_t> one_based) {
  return one_based && *one_based > 0 ? static_cast<std::uint16_t>(*one_based - 1) : std::uint16_t{0};
}

// Field `key` as a content hash, read with one ordinary index: the value is charged for its
// bytes, then handed to content_hash, whose errors are raised as they are. With `optional`
// nil is none rather than an error.
std::optional<ui::tree::ContentHash> hash_field(lua_State* L, int table, std::string_view key, bool optional) {
  binding::push(L, key);
  lua_gettable(L, table);
  if (optional && lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  charge_entry(L, -1);
  // content_hash reads field `key` of a table, so the value is wrapped in a fresh { [key] = value
  // }: the new table is moved below the value and setfield pops the value into it, leaving the
  // wrapper on top.
  lua_createtable(L, 0, 1);
  lua_insert(L, -2);
  lua_setfield(L, -2, std::string(key).c_str());
  auto hash = content_hash(L, -1, key);
  // The wrapper is popped before any error is raised; the hash's bytes are then copied into the
  // fixed-size ContentHash.
  lua_pop(L, 1);
  if (!hash) raise_text(L, hash.error());
  ui::tree::ContentHash out{};
  std::copy(hash->begin(), hash->end(), out.begin());
  return out;
}

bool known(std::string_view key, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// Walks the keys of the table at `table` raw; the first string key outside `names` raises
// `prefix` and "unknown field `{}`".
void check_dialog_keys(lua_State* L, int table, std::span<const std::string_view> names, std::string_view prefix) {
  // Only string keys are checked, so numeric keys pass; an unknown key is shown through lossy_utf8
  // so bytes that are not UTF-8 can still be reported.
  walk::raw_pairs(L, table, [&](int k, int) {
    if (lua_type(L, k) != LUA_TSTRING) return;
    std::size_t len = 0;
    const char* data = lua_tolstring(L, k, &len);
    const std::string_view key(data, len);
    if (!known(key, names)) raise_text(L, fmt::format("{}unknown field `{}`", prefix, text::lossy_utf8(key)));
  });
}

widget::Container container_of(lua_State* L, int t, CallMeter& meter) {
  widget::Container c;
  // Column unless `direction` says "row"; any other text but "column" raises.
  c.direction = ui::tree::Direction::Column;
  if (auto direction = text_field(L, t, "direction", meter)) {
    if (*direction == "row") {
      c.direction = ui::tree::Direction::Row;
    } else if (*direction != "column") {
      raise_text(L, fmt::format("container direction must be `row` or `column`, not `{}`", *direction));
    }
  }
  // gap and padding default to 0; an absent `align` keeps the Container's own value.
  c.gap = read<std::optional<std::uint16_t>>(L, t, "gap").value_or(0);
  c.padding = read<std::optional<std::uint16_t>>(L, t, "padding").value_or(0);
  if (auto align = text_field(L, t, "align", meter)) {
    constexpr std::array<std::pair<std::string_view, ui::tree::Align>, 4> ALIGNS = {{
        {"start", ui::tree::Align::Start},
        {"center", ui::tree::Align::Center},
        {"end", ui::tree::Align::End},
        {"stretch", ui::tree::Align::Stretch},
    }};
    const auto found = std::find_if(ALIGNS.begin(), ALIGNS.end(), [&](const auto& a) { return a.first == *align; });
    if (found == ALIGNS.end()) {
      raise_text(L, fmt::format("container align must be start, center, end or stretch, not `{}`", *align));
    }
    c.align = found->second;
  }
  return c;
}

widget::Dropdown dropdown_of(lua_State* L, int t, CallMeter& meter) {
  widget::Dropdown d;
  lua_getfield(L, t, "options");
  // `options` may be absent; otherwise it must be a table read as a sequence with ordinary
  // indexing up to the first nil, so entries after a hole are not read.
  if (!lua_isnil(L, -1)) {
    if (lua_type(L, -1) != LUA_TTABLE) raise_not_table(L, -1);
    const int options = lua_gettop(L);
    for (lua_Integer i = 1;; ++i) {
      if (lua_geti(L, options, i) == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      charge_entry(L, -1);
      // A string's bytes are held on the meter before the copy; push_metered then appends it,
      // keeping the Lua order.
      if (lua_type(L, -1) == LUA_TSTRING) meter.hold(lua_rawlen(L, -1));
      auto option = binding::from_lua<std::string>(L, -1);
      lua_pop(L, 1);
      if (!option) binding::raise(L, option.error());
      push_metered(meter, d.options, std::move(*option));
    }
  }
  lua_pop(L, 1);
  // `selected` is one-based in Lua; absent or 0 selects the first option.
  d.selected = zero_based(read<std::optional<std::uint16_t>>(L, t, "selected"));
  return d;
}

}  // namespace

std::optional<ui::tree::Colour> dialog_colour(lua_State* L, int idx, std::string_view key) {
  idx = lua_absindex(L, idx);
  binding::push(L, key);
  lua_gettable(L, idx);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  if (lua_type(L, -1) != LUA_TTABLE) raise_not_table(L, -1);
  const int list = lua_gettop(L);
  // Alpha starts at 255, so a three-number colour is opaque.
  ui::tree::Colour out{0, 0, 0, 255};
  std::size_t length = 0;
  // Entries are read up to the first nil; each is charged and must be a byte, but only the first
  // four are stored while the count goes on: { 1, 2, 3, 4, 5 } raises "got 5", { 255, 128, 0 }
  // gives 255, 128, 0, 255.
  for (lua_Integer i = 1;; ++i) {
    if (lua_geti(L, list, i) == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    charge_entry(L, -1);
    auto byte = binding::from_lua<std::uint8_t>(L, -1);
    lua_pop(L, 1);
    if (!byte) binding::raise(L, byte.error());
    if (length < out.size()) out[length] = *byte;
    ++length;
  }
  lua_pop(L, 1);
  if (length != 3 && length != 4) {
    raise_text(L, fmt::format("`{}` wants three or four numbers, got {}", key, length));
  }
  if (length == 3) out[3] = 255;
  return out;
}

ui::tree::Style widget_style(lua_State* L, int idx, CallMeter& meter) {
  idx = lua_absindex(L, idx);
  ui::tree::Style style;
  lua_getfield(L, idx, "style");
  // No `style` gives a default Style; a present one must be a table whose keys are all in
  // STYLE_FIELDS, checked before any value is read.
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return style;
  }
  if (lua_type(L, -1) != LUA_TTABLE) raise_not_table(L, -1);
  const int t = lua_gettop(L);
  check_dialog_keys(L, t, STYLE_FIELDS, "dialog style: ");
  style.background = dialog_colour(L, t, "background");
  style.border = dialog_colour(L, t, "border");
  style.nine_slice = hash_field(L, t, "nine_slice", true);
  style.text_colour = dialog_colour(L, t, "text_colour");
  style.text_size = read<std::optional<std::uint16_t>>(L, t, "text_size");
  style.font = text_field(L, t, "font", meter);
  lua_pop(L, 1);
  return style;
}

ui::tree::Widget shape_editor_of(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  widget::ShapeEditor editor;
  const auto material = read<std::optional<std::uint16_t>>(L, idx, "material");
  const auto shape = read<std::optional<std::uint32_t>>(L, idx, "shape");
  // Without `cells` the editor takes `shape` or the full mask and `material` or 1.
  lua_getfield(L, idx, "cells");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    editor.shape = shape.value_or(FULL_SHAPE);
    editor.material = material.value_or(1);
    return editor;
  }
  if (lua_type(L, -1) != LUA_TTABLE) raise_not_table(L, -1);
  const int cells = lua_gettop(L);
  const std::size_t length = lua_rawlen(L, cells);
  if (length != 27) {
    raise_text(L, fmt::format("shape_editor: `cells` has {} entries; it is one per cell of a block, 27", length));
  }
  editor.cells.resize(27);
  std::uint32_t occupancy = 0;
  std::uint16_t lowest = 0;
  // Cell i sets bit i - 1 of the occupancy when its material is non-zero, and the lowest non-zero
  // material is kept: [1] = 5, [3] = 2, rest 0 give occupancy 0x5 and lowest 2.
  for (int i = 1; i <= 27; ++i) {
    lua_rawgeti(L, cells, i);
    charge_entry(L, -1);
    auto cell = binding::from_lua<std::uint16_t>(L, -1);
    lua_pop(L, 1);
    if (!cell) raise_text(L, fmt::format("shape_editor: `cells[{}]` is a material id, or 0 for an empty cell", i));
    editor.cells[static_cast<std::size_t>(i - 1)] = *cell;
    if (*cell != 0) {
      occupancy |= std::uint32_t{1} << (i - 1);
      if (lowest == 0 || *cell < lowest) lowest = *cell;
    }
  }
  lua_pop(L, 1);
  // A given shape must equal the occupancy the cells produce, and the occupancy is what is stored.
  if (shape && *shape != occupancy) {
    raise_text(L, fmt::format("shape_editor: `shape` is {:#x} but its cells fill {:#x}; with `cells` the shape is "
                              "theirs and need not be given",
                              *shape, occupancy));
  }
  editor.shape = occupancy;
  // The given material, else the lowest non-zero cell, else 1 when every cell is empty.
  editor.material = material ? *material : (lowest != 0 ? lowest : std::uint16_t{1});
  return editor;
}

ui::tree::Widget widget_of(lua_State* L, std::string_view kind, int idx, CallMeter& meter) {
  const int t = lua_absindex(L, idx);
  using U16 = std::optional<std::uint16_t>;
  using I32 = std::optional<std::int32_t>;
  if (kind == "container") return container_of(L, t, meter);
  if (kind == "label") return widget::Label{text_or_empty(L, t, "text", meter)};
  if (kind == "button") return widget::Button{text_or_empty(L, t, "text", meter)};
  // hash_field is called with optional false, so nil goes on to content_hash instead of returning
  // none.
  if (kind == "image") return widget::Image{*hash_field(L, t, "hash", false)};
  if (kind == "text_input") {
    widget::TextInput w;
    w.initial = text_or_empty(L, t, "initial", meter);
    w.placeholder = text_or_empty(L, t, "placeholder", meter);
    return w;
  }
  if (kind == "checkbox") {
    widget::Checkbox w;
    w.text = text_or_empty(L, t, "text", meter);
    w.checked = boolean_field(L, t, "checked").value_or(false);
    return w;
  }
  if (kind == "slider") {
    widget::Slider w;
    // Defaults: min 0, max 100, value 0.
    w.min = read<I32>(L, t, "min").value_or(0);
    w.max = read<I32>(L, t, "max").value_or(100);
    w.value = read<I32>(L, t, "value").value_or(0);
    return w;
  }
  if (kind == "dropdown") return dropdown_of(L, t, meter);
  if (kind == "item_slot") {
    widget::ItemSlot w;
    w.view = required_text(L, t, "view", meter);
    w.index = zero_based(read<U16>(L, t, "index"));
    return w;
  }
  if (kind == "item_grid") {
    widget::ItemGrid w;
    w.view = required_text(L, t, "view", meter);
    // Nine columns by default; `first` is one-based like `index`, and `count` defaults to 0.
    w.columns = read<U16>(L, t, "columns").value_or(9);
    w.first = zero_based(read<U16>(L, t, "first"));
    w.count = read<U16>(L, t, "count").value_or(0);
    return w;
  }
  if (kind == "scroll") return widget::Scroll{};
  if (kind == "spacer") return widget::Spacer{};
  if (kind == "progress") return widget::Progress{read<U16>(L, t, "permille").value_or(0)};
  if (kind == "shape_editor") return shape_editor_of(L, t);
  raise_text(L, fmt::format("dialog widget: unknown type `{}`", text::lossy_utf8(kind)));
}

ui::tree::Build widget_build(lua_State* L, int idx, int depth, CallMeter& meter) {
  // The root is depth 0, so the deepest widget allowed sits at MAX_WIDGET_DEPTH - 1.
  if (depth >= MAX_WIDGET_DEPTH) raise_text(L, fmt::format("dialog nests deeper than {} widgets", MAX_WIDGET_DEPTH));
  luaL_checkstack(L, 8, "reading a dialog widget");
  const int t = lua_absindex(L, idx);
  // The node and the flat node made of it.
  meter.hold(sizeof(ui::tree::Build) + sizeof(ui::tree::Node));
  // Unknown keys are checked before any field is read, so a misspelt key is reported ahead of a
  // bad value.
  check_dialog_keys(L, t, WIDGET_FIELDS, "dialog widget: ");

  ui::tree::Build build;
  {
    // `type` is required; its text is only needed to pick the widget, so it goes out of scope
    // right after.
    const std::string kind = read<std::string>(L, t, "type");
    build.widget = widget_of(L, kind, t, meter);
  }
  build.name = text_or_empty(L, t, "name", meter);
  build.tooltip = text_field(L, t, "tooltip", meter);
  if (build.tooltip && build.tooltip->empty()) build.tooltip.reset();
  build.style = widget_style(L, t, meter);
  build.grow = read<std::optional<std::uint16_t>>(L, t, "grow").value_or(0);
  build.size = read<std::optional<std::uint16_t>>(L, t, "size");
  build.cross_size = read<std::optional<std::uint16_t>>(L, t, "cross_size");

  // `children` is read raw as a sequence up to the first nil; each entry is charged, must be a
  // table and is built one level deeper, appended in Lua order.
  lua_getfield(L, t, "children");
  if (!lua_isnil(L, -1)) {
    if (lua_type(L, -1) != LUA_TTABLE) raise_not_table(L, -1);
    const int children = lua_gettop(L);
    for (lua_Integer i = 1;; ++i) {
      const int type = lua_rawgeti(L, children, i);
      if (type == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      charge_entry(L, -1);
      if (type != LUA_TTABLE) raise_not_table(L, -1);
      build.children.push_back(widget_build(L, -1, depth + 1, meter));
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  return build;
}

ui::tree::Tree widget_tree(lua_State* L, int idx, CallMeter& meter) {
  return ui::tree::Build::flatten(widget_build(L, idx, 0, meter));
}

bool holds_proxy(lua_State* L, int idx, int seen, int budget) {
  // A budget of n looks n levels of nested tables deep; at 0 the answer is no without looking.
  if (budget <= 0) return false;
  idx = lua_absindex(L, idx);
  seen = lua_absindex(L, seen);
  if (lua_type(L, idx) != LUA_TTABLE) return false;
  luaL_checkstack(L, 6, "looking for export views");
  lua_pushvalue(L, idx);
  // `seen` is keyed by tables already visited, so a table met again through a cycle or sharing is
  // passed over and each is walked at most once per search.
  if (lua_rawget(L, seen) != LUA_TNIL) {
    lua_pop(L, 1);
    return false;
  }
  lua_pop(L, 1);
  lua_pushvalue(L, idx);
  lua_pushboolean(L, 1);
  lua_rawset(L, seen);
  // A table for which uncross succeeds is a view; uncross then leaves two values, both popped, and
  // the search stops at the first view found.
  if (uncross(L, idx)) {
    lua_pop(L, 2);
    return true;
  }
  lua_pushnil(L);
  // Only values are searched, never keys; each entry is charged, and on a find the key and value
  // lua_next left are popped.
  while (lua_next(L, idx) != 0) {
    charge_step(L);
    if (lua_type(L, -1) == LUA_TTABLE && holds_proxy(L, -1, seen, budget - 1)) {
      lua_pop(L, 2);
      return true;
    }
    lua_pop(L, 1);
  }
  return false;
}

void opened_value(lua_State* L, int idx, int copies, int budget) {
  // Every path pushes exactly one value: a non-table as it is, a view replaced by the value it
  // stands for, and a table by a copy whose values are opened in turn.
  idx = lua_absindex(L, idx);
  copies = lua_absindex(L, copies);
  luaL_checkstack(L, 8, "opening export views");
  if (lua_type(L, idx) != LUA_TTABLE) {
    lua_pushvalue(L, idx);
    return;
  }
  // The table worked on sits at `from`: the value itself, or the table a view stands for.
  int from = idx;
  // uncross leaves the stood-for value below the owner; the owner is dropped, and a stood-for
  // value that is not a table is the result as it is.
  if (uncross(L, idx)) {
    lua_pop(L, 1);  // the owner
    if (lua_type(L, -1) != LUA_TTABLE) return;
    from = lua_gettop(L);
  } else {
    lua_pushvalue(L, idx);
    from = lua_gettop(L);
  }
  // With the budget spent the table is returned uncopied.
  if (budget <= 0) return;
  lua_pushvalue(L, from);
  // A table already copied yields that copy, so a table reached twice shares one copy; removing
  // `from` leaves only the copy.
  if (lua_rawget(L, copies) != LUA_TNIL) {
    lua_remove(L, from);
    return;
  }
  lua_pop(L, 1);
  lua_newtable(L);
  const int copy = lua_gettop(L);
  lua_pushvalue(L, from);
  lua_pushvalue(L, copy);
  // The copy is registered before its entries are walked, so a cycle back to `from` finds it
  // instead of recursing without end.
  lua_rawset(L, copies);
  lua_pushnil(L);
  while (lua_next(L, from) != 0) {
    charge_step(L);
    // Keys are copied as they are and only values are opened, one level deeper; the value is
    // popped after the set so lua_next gets its key back.
    opened_value(L, -1, copies, budget - 1);  // key, value, opened
    lua_pushvalue(L, -3);
    lua_insert(L, -2);  // key, value, key, opened
    lua_rawset(L, copy);
    lua_pop(L, 1);
  }
  // A source with a metatable gives its copy one through runaway::set_mod_metatable.
  if (lua_getmetatable(L, from) != 0) runaway::set_mod_metatable(L, copy, "dialog `tree`");
  // Removing `from` leaves the copy as the one value pushed.
  lua_remove(L, from);
}

}  // namespace vossik_core::script::lua_vm
