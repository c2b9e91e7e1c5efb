// `game.show_dialog`, `game.update_dialog`, `game.close_dialog` and `game.set_hover`, which
// reach players' screens through the dialog slot, and the dialog events handed back to the
// mod that opened the dialog.
//
// A function reads and checks all its arguments before it looks at the slot, so a mod meets
// the same errors with or without a server behind it; with the slot empty it answers false.
// The object is taken out of the slot and called without the slot's lock.
#include <fmt/format.h>
#include <lauxlib.h>

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/proto/client.hpp"
#include "core/proto/error.hpp"
#include "core/proto/server.hpp"
#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/dialog_event.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/dialogs.hpp"
#include "core/script/lua_vm/materials.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/stacks.hpp"
#include "core/script/lua_vm/walk.hpp"
#include "core/ui/host.hpp"
#include "core/ui/limits.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using DialogSlot = vm::AccessSlot<ui::host::Access>;

// The most hover lines one player holds, and the longest line.
constexpr std::size_t MAX_HOVER_LINES = 256;
constexpr std::size_t MAX_HOVER_LINE = 256;

std::string spec_text(lua_State* L, std::string_view key) {
  auto value = binding::field<std::string>(L, 1, key);
  if (!value) binding::raise(L, value.error());
  return std::move(*value);
}

std::string qualified_form(lua_State* L, const std::string& mod) {
  const std::string form = spec_text(L, "form");
  auto qualified = qualify_id(mod, form);
  if (!qualified) raise_text(L, qualified.error());
  // A client answers a dialog by its form id, within its own bound; and every close a player may
  // have waiting must stay small.
  if (qualified->size() > proto::MAX_FORM_ID) {
    raise_text(L, fmt::format("a dialog's form id holds at most {} bytes, and this one holds {}", proto::MAX_FORM_ID,
                              qualified->size()));
  }
  return std::move(*qualified);
}

// The tree of the spec at 1, its export views opened, read, flattened and checked.
ui::tree::Tree checked_tree(lua_State* L, CallMeter& meter) {
  lua_getfield(L, 1, "tree");
  if (lua_type(L, -1) != LUA_TTABLE) raise_not_table(L, -1);
  int tree = lua_gettop(L);
  lua_newtable(L);
  const bool views = holds_proxy(L, tree, -1, VIEW_DEPTH);
  lua_pop(L, 1);
  if (views) {
    lua_newtable(L);
    opened_value(L, tree, -1, VIEW_DEPTH);
    if (lua_type(L, -1) != LUA_TTABLE) {
      raise_text(L, fmt::format("an export stood for a {}, not a table", binding::kind_name(L, -1)));
    }
    tree = lua_gettop(L);
  }
  ui::tree::Tree out = widget_tree(L, tree, meter);
  if (auto checked = ui::limits::check(out, DIALOG_LIMITS); !checked) raise_text(L, checked.error().message());
  return out;
}

// Argument 1 of `compact` read as an optional boolean.
bool compact_of(lua_State* L) {
  const int type = lua_getfield(L, 1, "compact");
  if (type != LUA_TNIL && type != LUA_TBOOLEAN) {
    binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "boolean"));
  }
  const bool compact = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return compact;
}

// Pushes a request's answer: true; false; or false and the reason the request was refused.
int push_dialog_answer(lua_State* L, const ui::host::Answer& answer) {
  binding::push(L, answer.queued);
  if (answer.queued || answer.refusal.empty()) return 1;
  binding::push(L, answer.refusal);
  return 2;
}

// Refuses a dialog whose message would not fit in one frame: the client could never take it.
// Answers the message's size.
std::size_t check_wire_size(lua_State* L, ui::host::ShowRequest& request) {
  proto::ServerMessage message;
  if (request.update) {
    message = proto::server::UpdateDialog{request.form, std::move(request.tree), request.compact};
  } else {
    message = proto::server::ShowDialog{request.form, std::move(request.tree), request.compact};
  }
  const std::size_t size = proto::encoded_size(message);
  request.tree = request.update ? std::move(std::get<proto::server::UpdateDialog>(message).tree)
                                : std::move(std::get<proto::server::ShowDialog>(message).tree);
  if (size > proto::MAX_MESSAGE) {
    raise_text(L, fmt::format("dialog takes {} bytes on the wire, over the limit of {}", size, proto::MAX_MESSAGE));
  }
  return size;
}

int show(lua_State* L, const DialogSlot& slot, const std::string& mod, bool update) {
  const std::string_view function = update ? "update_dialog" : "show_dialog";
  budget::charge(L, charges::SPEC_CALL);
  expect_spec(L, function);
  ui::host::ShowRequest request;
  request.player = spec_text(L, "player");
  request.form = qualified_form(L, mod);
  CallMeter meter(L);
  request.tree = checked_tree(L, meter);
  request.compact = compact_of(L);
  request.update = update;
  const std::size_t bytes = check_wire_size(L, request);
  const std::shared_ptr<ui::host::Access> access = slot.get();
  // The tree is encoded once, into the bytes the player's queue holds and its connection sends.
  if (access) charge_messages(L, 1, bytes);
  return push_dialog_answer(L, access ? access->show(std::move(request)) : ui::host::Answer(false));
}

int close(lua_State* L, const DialogSlot& slot, const std::string& mod) {
  budget::charge(L, charges::SPEC_CALL);
  expect_spec(L, "close_dialog");
  const std::string player = spec_text(L, "player");
  const std::string form = qualified_form(L, mod);
  const std::shared_ptr<ui::host::Access> access = slot.get();
  binding::push(L, access ? access->close(player, form) : false);
  return 1;
}

int set_hover(lua_State* L, const DialogSlot& slot) {
  budget::charge(L, charges::SPEC_CALL);
  const std::string player = binding::arg<std::string>(L, 1, "set_hover");
  const int type = lua_type(L, 2);
  if (type != LUA_TNIL && type != LUA_TNONE && type != LUA_TTABLE) {
    binding::raise(L, binding::LuaError::bad_argument(2, {}, "set_hover",
                                                      binding::LuaError::from_lua(binding::kind_name(L, 2), "table")));
  }
  CallMeter meter(L);
  std::map<material::MaterialId, std::string> lines;
  if (type == LUA_TTABLE) {
    lua_settop(L, 2);
    walk::raw_pairs(L, 2, [&](int key, int value) {
      charge_entry(L, key);
      charge_entry(L, value);
      auto line = binding::from_lua<std::string>(L, value);
      if (!line) binding::raise(L, line.error());
      const material::MaterialId material = material_of(L, key);
      if (line->size() > MAX_HOVER_LINE) {
        raise_text(L, fmt::format("set_hover: the line for material {} is {} bytes, over the cap of {}", material,
                                  line->size(), MAX_HOVER_LINE));
      }
      // A map node and the line's bytes.
      meter.hold(64 + line->size());
      lines.insert_or_assign(material, std::move(*line));
    });
  }
  if (lines.size() > MAX_HOVER_LINES) {
    raise_text(L, fmt::format("set_hover: {} lines, over the cap of {}", lines.size(), MAX_HOVER_LINES));
  }
  std::vector<ui::host::HoverLine> ordered;
  ordered.reserve(lines.size());
  std::size_t bytes = 0;
  for (auto& [material, line] : lines) {
    bytes += 4 + line.size();
    ordered.emplace_back(material, std::move(line));
  }
  const std::shared_ptr<ui::host::Access> access = slot.get();
  if (access) charge_messages(L, 1, bytes);
  return push_dialog_answer(L, access ? access->set_hover(player, std::move(ordered)) : ui::host::Answer(false));
}

// Sets the keys of event `kind` into the table at `at`, in the order mods see them listed.
struct FillKind {
  lua_State* L;
  int at;

  void set(const char* key, std::string_view text) const {
    binding::push(L, text);
    lua_setfield(L, at, key);
  }
  void set(const char* key, lua_Integer value) const {
    lua_pushinteger(L, value);
    lua_setfield(L, at, key);
  }
  void kind(std::string_view name) const { set("kind", name); }

  void operator()(const proto::dialog_event::Pressed& e) const {
    kind("pressed");
    set("name", e.name);
    set("click", proto::click_name(e.click));
  }
  void operator()(const proto::dialog_event::Submitted& e) const {
    kind("submitted");
    set("name", e.name);
    set("text", e.text);
  }
  void operator()(const proto::dialog_event::Toggled& e) const {
    kind("toggled");
    set("name", e.name);
    lua_pushboolean(L, e.checked ? 1 : 0);
    lua_setfield(L, at, "checked");
  }
  void operator()(const proto::dialog_event::Slid& e) const {
    kind("slid");
    set("name", e.name);
    set("value", lua_Integer{e.value});
  }
  void operator()(const proto::dialog_event::Chose& e) const {
    kind("chose");
    set("name", e.name);
    set("index", lua_Integer{e.index} + 1);
  }
  void operator()(const proto::dialog_event::Clicked& e) const {
    kind("clicked");
    set("view", e.view);
    set("index", lua_Integer{e.index} + 1);
    set("click", proto::click_name(e.click));
  }
  void operator()(const proto::dialog_event::Closed&) const { kind("closed"); }
  void operator()(const proto::dialog_event::Chiselled& e) const {
    kind("chiselled");
    set("name", e.name);
    set("shape", lua_Integer{e.shape});
    if (e.cells.empty()) return;
    lua_createtable(L, static_cast<int>(e.cells.size()), 0);
    lua_Integer i = 0;
    for (const std::uint16_t cell : e.cells) {
      lua_pushinteger(L, cell);
      lua_rawseti(L, -2, ++i);
    }
    lua_setfield(L, at, "cells");
  }
  void operator()(const proto::dialog_event::Dropped& e) const {
    kind("dropped");
    set("click", proto::click_name(e.click));
  }
};

}  // namespace

void LuaVm::dialog_shower(lua_State* L, const std::shared_ptr<DialogSlot>& slot, std::string_view mod_id, bool update) {
  binding::push_closure(
      L, [slot, mod = std::string(mod_id), update](lua_State* s) { return show(s, *slot, mod, update); });
}

void LuaVm::install_dialogs(lua_State* L, std::string_view mod_id, int game, const std::shared_ptr<DialogSlot>& slot) {
  game = lua_absindex(L, game);
  dialog_shower(L, slot, mod_id, false);
  lua_setfield(L, game, "show_dialog");
  dialog_shower(L, slot, mod_id, true);
  lua_setfield(L, game, "update_dialog");
  binding::push_closure(L, [slot, mod = std::string(mod_id)](lua_State* s) { return close(s, *slot, mod); });
  lua_setfield(L, game, "close_dialog");
  binding::push_closure(L, [slot](lua_State* s) { return set_hover(s, *slot); });
  lua_setfield(L, game, "set_hover");
}

HookOutcome LuaVm::dialog_event(const vm::DialogEvent& event) {
  auto table = hook_event(event.player);
  if (!table) return {};
  auto filled = binding::protect(lua(), [&](lua_State* L) {
    table->push(L);
    const int at = lua_gettop(L);
    binding::push(L, event.form);
    lua_setfield(L, at, "form");
    std::visit(FillKind{L, at}, event.kind);
    if (event.stack) {
      stack_table(L, *event.stack);
      lua_setfield(L, at, "stack");
    }
  });
  if (!filled) return {};
  return run_owner_hook("on_dialog_event", event.owner, *table);
}

}  // namespace vossik_core::script::lua_vm
