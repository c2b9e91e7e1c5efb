// The reading of a mod's dialog: nested widget tables into the flat widget tree a client
// draws, and the export views a tree may hold resolved to the tables they stand for.
//
// Only fixed kinds and fields pass; every value is converted and range-checked by its type
// here, the tree's own rules (nesting, counts, lengths, slider order, shapes) by
// ui::limits::check afterwards. Every table entry walked charges the running call's
// instruction budget, and every byte copied into the result is held on `meter`, which gives
// it back when the call ends. Errors are raised in the calling mod; a Lua error raised by a
// metamethod the reader meets reaches the mod unchanged.
#pragma once

#include <lua.h>

#include <array>
#include <optional>
#include <string_view>

#include "core/script/lua_vm/call_meter.hpp"
#include "core/ui/limits.hpp"
#include "core/ui/tree.hpp"

namespace vossik_core::script::lua_vm {

// Every key a widget table may hold, whatever its kind.
inline constexpr std::array<std::string_view, 31> WIDGET_FIELDS = {
    "type",        "name",    "tooltip", "style", "grow",     "size",     "cross_size", "children",
    "direction",   "gap",     "padding", "align", "permille", "text",     "hash",       "initial",
    "placeholder", "checked", "min",     "max",   "value",    "options",  "selected",   "view",
    "index",       "columns", "first",   "count", "shape",    "material", "cells"};
// Every key a widget's style table may hold.
inline constexpr std::array<std::string_view, 6> STYLE_FIELDS = {"background",  "border",    "nine_slice",
                                                                 "text_colour", "text_size", "font"};

// Nesting levels a widget table may have, the root being the first.
inline constexpr int MAX_WIDGET_DEPTH = 32;
// Levels the search for export views and their copy go into a tree.
inline constexpr int VIEW_DEPTH = 72;

// The limits the dialog functions check trees against.
inline constexpr ui::limits::Limits DIALOG_LIMITS{32, 4096, 1024, 256, 256, 1024};

// The widget table at `idx` read and flattened.
[[nodiscard]] ui::tree::Tree widget_tree(lua_State* L, int idx, CallMeter& meter);
// The widget table at `idx`, `depth` levels below the root, with its children.
[[nodiscard]] ui::tree::Build widget_build(lua_State* L, int idx, int depth, CallMeter& meter);
// The fields of kind `kind` of the widget table at `idx`.
[[nodiscard]] ui::tree::Widget widget_of(lua_State* L, std::string_view kind, int idx, CallMeter& meter);
// The shape editor fields of the widget table at `idx`.
[[nodiscard]] ui::tree::Widget shape_editor_of(lua_State* L, int idx);
// The `style` of the widget table at `idx`.
[[nodiscard]] ui::tree::Style widget_style(lua_State* L, int idx, CallMeter& meter);

// Whether an export view occurs in the table at `idx` within `budget` levels, values only,
// each table looked at once: `seen` (a table at that index) records the tables examined.
[[nodiscard]] bool holds_proxy(lua_State* L, int idx, int seen, int budget);
// Pushes the value at `idx` with every export view in it, within `budget` levels, replaced
// by the table it stands for. Every table within reach is copied (keys as they are,
// metatables kept); `copies` (a table at that index) maps each table to its copy, so shared
// tables stay shared and cycles end. The caller opens a tree only when holds_proxy found a
// view in it.
void opened_value(lua_State* L, int idx, int copies, int budget);

}  // namespace vossik_core::script::lua_vm
