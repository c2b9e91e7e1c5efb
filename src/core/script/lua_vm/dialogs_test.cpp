// The dialog functions: widget tables read into trees, their refusals, the requests the
// screens access object receives, the limits a hostile mod meets, and the dialog events.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/proto/client.hpp"
#include "core/script/dialog_event.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/exports.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/test_support/log_capture.hpp"
#include "core/ui/host.hpp"

// Each test file keeps its helpers in a namespace of its own: the files compile in batches,
// where two files' helpers of one name would collide.
namespace vossik_core::script::lua_vm::dialogs_test {
namespace {

using testing::error_of;
using testing::eval;
using testing::load;
namespace w = ui::tree::widget;

// The same player text is used both inside Lua chunks, through string pasting, and as a C++
// string: Events parses it with PlayerUuid::from_hex, and the event tables are expected to show it
// back as their `player` field.
#define PLAYER_HEX "00000000000000000000000000000000000000000000000000000000000000ab"
constexpr const char* PLAYER = PLAYER_HEX;

// Records every request; shows and hovers answer `answer`, closes whether the form was shown.
struct FakeScreens final : ui::host::Access {
  std::vector<ui::host::ShowRequest> shown;
  std::vector<std::pair<std::string, std::string>> closed;
  std::vector<std::pair<std::string, std::vector<ui::host::HoverLine>>> hovers;
  bool answer = true;

  // Keeps the whole request, including the tree that check_wire_size moved out and back, so tests
  // can inspect the form, player, compact and update flags as LuaVm passed them.
  ui::host::Answer show(ui::host::ShowRequest request) override {
    shown.push_back(std::move(request));
    return answer;
  }
  bool close(std::string_view player, std::string_view form) override {
    closed.emplace_back(player, form);
    for (const auto& r : shown) {
      if (r.player == player && r.form == form) return true;
    }
    return false;
  }
  ui::host::Answer set_hover(std::string_view player, std::vector<ui::host::HoverLine> lines) override {
    hovers.emplace_back(player, std::move(lines));
    return answer;
  }
};

// Mod `m` (which depends on `other`) and mod `other`, which exports a menu, over a fake.
struct Dialogs {
  LuaVm vm;
  std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();

  // `filled` false leaves the dialog slot empty, which drives the server-less path where every
  // check still runs and each function answers false. `budget` and `memory` are passed to
  // LuaVm::create so the limit tests can shrink one and widen the other.
  explicit Dialogs(bool filled = true, std::uint32_t budget = 20'000'000, std::uint64_t memory = 256ull << 20)
      : vm(std::move(*LuaVm::create(memory, budget))) {
    vm.note_dependencies("other", {});
    load(vm, "other",
         "game.export({ label = { type = 'label', text = 'theirs' },"
         "  list = { { type = 'button', text = 'b1' }, { type = 'button', text = 'b2' } } })");
    vm.note_dependencies("m", {"other"});
    load(vm, "m", "");
    if (filled) vm.set_dialog_access(screens);
  }
  // Calls game.show_dialog with `tree` (a Lua expression); "no error: true" or the error.
  std::string show(const std::string& tree, const std::string& extra = "") {
    // `extra` is pasted after the tree and before the closing brace, so a caller passes a leading
    // comma, as in ", compact = 'yes'".
    return error_of(vm, "m",
                    "game.show_dialog{ player = '" PLAYER_HEX "', form = 'menu', tree = " + tree + extra + " }");
  }
  // Requires at least one request to have reached the fake. Calling it after a refusal reads an
  // older tree or an empty vector.
  const ui::tree::Tree& last() { return screens->shown.back().tree; }
};

// The nested-tables text of a chain of `n` widgets, a label at the bottom.
std::string nest(int n) {
  // Each loop step wraps the previous text in one container. nest(1) is a bare label, and nest(3)
  // is container, container, label: three nodes and three levels.
  std::string out = "{ type = 'label' }";
  for (int i = 1; i < n; ++i) out = "{ type = 'container', children = { " + out + " } }";
  return out;
}

// Twenty-seven entries, one per cell of a block, with only the first two nonzero. The shape editor
// derives its shape from the nonzero cells, giving bits 0 and 1, so 0x3, and the material 5.
const char* const FIVE_FIVE = "{ 5, 5, 0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0 }";

TEST(WidgetReader, ReadsTablesOrRefusesThemWithTheirTexts) {
  using Check = std::function<void(const ui::tree::Tree&)>;
  const std::string shape_cells = std::string("{ type = 'shape_editor', cells = ") + FIVE_FIVE;
  struct Case {
    const char* why;
    std::string tree;
    std::string refusal;  // empty: read, then `check`
    Check check;
  };
  // Each case either names the exact refusal text, with `refusal` nonempty and `check` null, or
  // must be read and shown, with `check` optionally inspecting the tree. A case with an empty
  // refusal and a null check only proves the tree is accepted.
  const Case cases[] = {
      {"a bare label", "{ type = 'label' }", "",
       [](const ui::tree::Tree& t) {
         ASSERT_EQ(t.nodes.size(), 1U);
         const ui::tree::Node& n = t.nodes[0];
         EXPECT_EQ(std::get<w::Label>(n.widget).text, "");
         EXPECT_EQ(n.name, "");
         EXPECT_FALSE(n.tooltip);
         EXPECT_EQ(n.style, ui::tree::Style{});
         EXPECT_EQ(n.grow, 0);
         // For a lone node, `first` is expected to be 1, which is one past its own index.
         EXPECT_EQ(n.first, 1U);
       }},
      {"an array entry beside the fields", "{ type = 'label', 'stray' }", "", nullptr},
      {"a field of another kind", "{ type = 'label', children = {}, direction = 'row' }", "", nullptr},
      {"font outside the style", "{ type = 'label', font = 'm:f' }", "dialog widget: unknown field `font`", nullptr},
      {"a kind in the wrong case", "{ type = 'Label' }", "dialog widget: unknown type `Label`", nullptr},
      {"no type", "{ name = 'x' }", "error converting Lua nil to string", nullptr},
      {"a direction in the wrong case", "{ type = 'container', direction = 'Row' }",
       "container direction must be `row` or `column`, not `Row`", nullptr},
      {"an unknown alignment", "{ type = 'container', align = 'middle' }",
       "container align must be start, center, end or stretch, not `middle`", nullptr},
      {"a container's defaults", "{ type = 'container' }", "",
       [](const ui::tree::Tree& t) {
         const auto& c = std::get<w::Container>(t.nodes[0].widget);
         EXPECT_EQ(c.direction, ui::tree::Direction::Column);
         EXPECT_EQ(c.align, ui::tree::Align::Start);
       }},
      {"an empty tooltip", "{ type = 'label', tooltip = '' }", "",
       [](const ui::tree::Tree& t) { EXPECT_FALSE(t.nodes[0].tooltip); }},
      {"a slider with min alone", "{ type = 'slider', min = 10 }", "slider value 0 is outside 10..=100", nullptr},
      {"a one-based selection", "{ type = 'dropdown', options = { 'a', 'b' }, selected = 2 }", "",
       [](const ui::tree::Tree& t) { EXPECT_EQ(std::get<w::Dropdown>(t.nodes[0].widget).selected, 1); }},
      {"selection 0", "{ type = 'dropdown', options = { 'a', 'b' }, selected = 0 }", "",
       [](const ui::tree::Tree& t) { EXPECT_EQ(std::get<w::Dropdown>(t.nodes[0].widget).selected, 0); }},
      {"a grid's defaults", "{ type = 'item_grid', view = 'player:main' }", "",
       [](const ui::tree::Tree& t) {
         const auto& g = std::get<w::ItemGrid>(t.nodes[0].widget);
         EXPECT_EQ(g.view, "player:main");
         EXPECT_EQ(g.columns, 9);
         EXPECT_EQ(g.first, 0);
         EXPECT_EQ(g.count, 0);
       }},
      {"a grid without a view", "{ type = 'item_grid' }", "error converting Lua nil to string", nullptr},
      {"a slot's one-based index", "{ type = 'item_slot', view = 'v', index = 1 }", "",
       [](const ui::tree::Tree& t) { EXPECT_EQ(std::get<w::ItemSlot>(t.nodes[0].widget).index, 0); }},
      {"a bare shape editor", "{ type = 'shape_editor' }", "",
       [](const ui::tree::Tree& t) {
         const auto& e = std::get<w::ShapeEditor>(t.nodes[0].widget);
         // With no cells and no shape given, all 27 low bits are set, one per cell, so the whole
         // block is filled, and the material defaults to 1.
         EXPECT_EQ(e.shape, 0x7FFFFFFU);
         EXPECT_EQ(e.material, 1);
         EXPECT_TRUE(e.cells.empty());
       }},
      {"cells give the shape and material", shape_cells + " }", "",
       [](const ui::tree::Tree& t) {
         const auto& e = std::get<w::ShapeEditor>(t.nodes[0].widget);
         EXPECT_EQ(e.shape, 3U);
         EXPECT_EQ(e.material, 5);
         EXPECT_EQ(e.cells.size(), 27U);
       }},
      {"cells with their own shape", shape_cells + ", shape = 3 }", "", nullptr},
      {"cells against another shape", shape_cells + ", shape = 7 }",
       "shape_editor: `shape` is 0x7 but its cells fill 0x3; with `cells` the shape is theirs and need not be given",
       nullptr},
      {"26 cells", "{ type = 'shape_editor', cells = { 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0 } }",
       "shape_editor: `cells` has 26 entries; it is one per cell of a block, 27", nullptr},
      {"a cell that is no material",
       "{ type = 'shape_editor', cells = { 0,0,true,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0 } }",
       "shape_editor: `cells[3]` is a material id, or 0 for an empty cell", nullptr},
      {"a three-number colour", "{ type = 'label', style = { background = { 255, 0, 0 } } }", "",
       [](const ui::tree::Tree& t) {
         EXPECT_EQ(t.nodes[0].style.background, (ui::tree::Colour{255, 0, 0, 255}));
       }},
      {"a two-number colour", "{ type = 'label', style = { background = { 1, 2 } } }",
       "`background` wants three or four numbers, got 2", nullptr},
      {"an unknown style field", "{ type = 'label', style = { colour = { 1, 2, 3 } } }",
       "dialog style: unknown field `colour`", nullptr},
      {"an image without a hash", "{ type = 'image' }",
       "`hash` must be a content hash: 64 hex characters, as game.content_hash answers", nullptr},
      {"a short nine-slice", "{ type = 'label', style = { nine_slice = { 1, 2 } } }",
       "`nine_slice` must be 32 bytes of content hash", nullptr},
      {"32 levels", nest(32), "", [](const ui::tree::Tree& t) { EXPECT_EQ(t.nodes.size(), 32U); }},
      {"33 levels", nest(33), "dialog nests deeper than 32 widgets", nullptr},
      {"a child that is no table", "{ type = 'container', children = { 'label' } }",
       "error converting Lua string to table", nullptr},
      // Several faults: the order of reading decides.
      {"an unknown field before an unknown kind", "{ type = 'Label', colour = 1 }",
       "dialog widget: unknown field `colour`", nullptr},
      {"the kind's fields before the style", "{ type = 'container', direction = 'up', style = { colour = 1 } }",
       "container direction must be `row` or `column`, not `up`", nullptr},
      {"the style before the children", "{ type = 'container', style = { x = 1 }, children = { { type = 'X' } } }",
       "dialog style: unknown field `x`", nullptr},
      {"the first child's fault first", "{ type = 'container', children = { { type = 'A' }, { type = 'B' } } }",
       "dialog widget: unknown type `A`", nullptr},
      {"the reader before the tree's limits", "{ type = 'slider', value = 500, style = { border = { 1 } } }",
       "`border` wants three or four numbers, got 1", nullptr},
  };
  // Each case builds a fresh Dialogs so no earlier show or error state leaks into the next. A
  // refused case must also leave the fake untouched, which proves that refusals are raised before
  // the slot is consulted.
  for (const auto& c : cases) {
    Dialogs d;
    const std::string got = d.show(c.tree);
    if (!c.refusal.empty()) {
      EXPECT_EQ(got, c.refusal) << c.why;
      EXPECT_TRUE(d.screens->shown.empty()) << c.why;
      continue;
    }
    ASSERT_EQ(got, "no error: true") << c.why;
    ASSERT_EQ(d.screens->shown.size(), 1U) << c.why;
    if (c.check) {
      SCOPED_TRACE(c.why);
      c.check(d.last());
    }
  }
}

TEST(WidgetReader, AMetamethodErrorReachesTheModUnchanged) {
  Dialogs d;
  // error('mine', 0) adds no position prefix, so an exact "mine" proves the reader rethrew the
  // metamethod's error rather than wrapping or replacing it. eval shows strings quoted.
  EXPECT_EQ(eval(d.vm, "m",
                 "local t = setmetatable({}, { __index = function(_, k) if k == 'type' then error('mine', 0) end end })"
                 " local ok, e = pcall(game.show_dialog, { player = 'p', form = 'f', tree = t }) return e"),
            "\"mine\"");
}

TEST(WidgetReader, ExportViewsReadAsIfWrittenInPlace) {
  Dialogs d;
  // Collects label and button texts in node order, so one list checks both what was spliced from
  // the export and where it landed in the flattened tree.
  const auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& n : d.last().nodes) {
      if (const auto* l = std::get_if<w::Label>(&n.widget)) out.push_back(l->text);
      if (const auto* b = std::get_if<w::Button>(&n.widget)) out.push_back(b->text);
    }
    return out;
  };
  EXPECT_EQ(d.show("game.exports('other').label"), "no error: true");
  EXPECT_EQ(labels(), std::vector<std::string>{"theirs"});
  EXPECT_EQ(d.show("{ type = 'container', children = { game.exports('other').label } }"), "no error: true");
  EXPECT_EQ(labels(), std::vector<std::string>{"theirs"});
  EXPECT_EQ(d.show("{ type = 'container', children = game.exports('other').list }"), "no error: true");
  EXPECT_EQ(labels(), (std::vector<std::string>{"b1", "b2"}));

  // Shared tables stay shared and a cycle ends: the reader then refuses the cycle's depth.
  EXPECT_EQ(eval(d.vm, "m",
                 "local style = { text_size = 9 }"
                 " local a = { type = 'label', style = style }"
                 " local t = { type = 'container', style = style, children = { a, game.exports('other').label } }"
                 " a.children = { t }"
                 " local ok, e = pcall(game.show_dialog, { player = 'p', form = 'f', tree = t })"
                 " return e .. ' ' .. tostring(t.children[1] == a) .. ' ' .. tostring(a.children[1] == t)"),
            "\"dialog nests deeper than 32 widgets true true\"");

  // Without a view the mod's own tables are read where they are, and nothing is added.
  EXPECT_EQ(eval(d.vm, "m",
                 "local t = { type = 'container', children = { { type = 'label' } } }"
                 " local seen = setmetatable({}, { __mode = 'k' })"
                 " game.show_dialog{ player = 'p', form = 'f', tree = t }"
                 " local n = 0 for _ in pairs(t) do n = n + 1 end return n"),
            "2");
}

// A tree holding another mod's export view is read from a copy that keeps its tables'
// metatables. A metatable that gained `__gc` after setmetatable took it is refused there, so no
// finalizer of the mod is ever set: none runs at a collection, nor when the state closes.
TEST(WidgetReader, AMetatableThatGainedAFinalizerIsRefusedOnTheCopy) {
  // Kept outside the block so the count can still be read after Dialogs, and with it the Lua
  // state, has been destroyed.
  auto finalized = std::make_shared<int>(0);
  {
    Dialogs d;
    const auto env = d.vm.environments().find("m");
    ASSERT_NE(env, d.vm.environments().end());
    // Stores a counting C closure as the global `finalized` in mod m's environment, taken from the
    // registry reference, so the chunk below can install it as a finalizer.
    ASSERT_TRUE(binding::protect(d.vm.lua(), [&](lua_State* L) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, env->second);
      binding::push_closure(L, [finalized](lua_State*) {
        ++*finalized;
        return 0;
      });
      lua_setfield(L, -2, "finalized");
    }));
    // Under Lua's rules, a table is marked for finalization only if its metatable already holds
    // __gc when setmetatable runs. Assigning mt.__gc afterwards leaves the mod's own table
    // unmarked. The copy made for the export view would call setmetatable again, so the copy is
    // where the refusal must happen.
    EXPECT_EQ(d.show("(function() local mt = {} local t = setmetatable({ type = 'container', "
                     "children = { game.exports('other').label } }, mt) mt.__gc = finalized return t end)()"),
              "dialog `tree`: a metatable with `__gc` is not accepted, finalizers would run outside the instruction "
              "budget");
    // Two full collections in a row give any marked object a chance to run its finalizer. The
    // count checked at the end stays 0 only if nothing was marked.
    EXPECT_EQ(eval(d.vm, "m", "collectgarbage() collectgarbage() return 0"), "0");
    // The control: a metatable without it stays on the copy, and its `__index` is read.
    EXPECT_EQ(d.show("setmetatable({ children = { game.exports('other').label } }, "
                     "{ __index = { type = 'container' } })"),
              "no error: true");
    // A container whose `type` comes through __index, plus the spliced label, makes two nodes. The
    // copy therefore kept the metatable and the reader honoured it.
    EXPECT_EQ(d.last().nodes.size(), 2U);
  }
  // The block's end closed the state, which runs every pending finalizer, so 0 here also covers
  // finalizers that would run at shutdown.
  EXPECT_EQ(*finalized, 0);
}

TEST(WidgetReader, ARootViewOfANumberIsRefused) {
  Dialogs d;
  const auto env = d.vm.environments().find("m");
  ASSERT_NE(env, d.vm.environments().end());
  ASSERT_TRUE(binding::protect(d.vm.lua(), [&](lua_State* L) {
    // Builds a proxy table that remember_crossing ties to the number 2.5 from mod `other`, then
    // exposes it as the global VIEW in m's environment. Opening the tree therefore yields a
    // non-table, which checked_tree refuses with its kind named.
    lua_newtable(L);
    const int proxy = lua_gettop(L);
    lua_pushnumber(L, 2.5);
    remember_crossing(L, proxy, -1, "other");
    lua_pop(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, env->second);
    lua_pushvalue(L, proxy);
    lua_setfield(L, -2, "VIEW");
  }));
  EXPECT_EQ(d.show("VIEW"), "an export stood for a number, not a table");
}

TEST(DialogLimits, AHostileTreeMeetsTheMemoryAndBudgetLimits) {
  {
    // The budget is set high so that only memory can stop the call. 4,095 labels plus the
    // container make 4,096 nodes, which stays within the node limit, so the memory limit is the
    // first one met.
    Dialogs d(true, 1'000'000'000, 64ull << 20);
    // 4,096 labels share one 10 MB text: the copies would far exceed the memory limit.
    EXPECT_EQ(eval(d.vm, "m",
                   "local text = string.rep('x', 10 * 1024 * 1024)"
                   " local kids = {} for i = 1, 4095 do kids[i] = { type = 'label', text = text } end"
                   " local ok, e = pcall(game.show_dialog, { player = 'p', form = 'f',"
                   "   tree = { type = 'container', children = kids } })"
                   " return tostring(e)"),
              "\"not enough memory\"");
    EXPECT_TRUE(d.screens->shown.empty());
    // After the memory error, the same state must still accept a small dialog.
    EXPECT_EQ(d.show("{ type = 'label', text = 'still here' }"), "no error: true");
  }
  {
    // A widget with a million array entries: walking its keys outlasts the call's budget.
    Dialogs d(true, 2'000'000);
    // BIG is grown in five calls of 200,000 entries, each staying under the per-call budget of
    // 2,000,000. The million-entry table then exists before a single show_dialog has to walk it
    // all.
    for (int part = 0; part < 5; ++part) {
      ASSERT_EQ(eval(d.vm, "m",
                     "BIG = BIG or { type = 'label' } local n = #BIG for i = n + 1, n + 200000 do BIG[i] = i end "
                     "return #BIG"),
                std::to_string((part + 1) * 200000));
    }
    EXPECT_EQ(d.show("BIG"), "vossik: instruction budget exceeded");
    // The budget is charged per call, so the next small show succeeds after the exhausted one.
    EXPECT_EQ(d.show("{ type = 'label' }"), "no error: true");
  }
}

TEST(DialogFunctions, QualifyTheFormAndPassTheRequest) {
  Dialogs d;
  struct Case {
    const char* form;
    const char* result;  // the qualified form, or the refusal
  };
  // A bare form gets the mod's prefix, a form already carrying the mod's prefix is kept as it is,
  // and a form in another mod's namespace is refused by qualify_id.
  const Case cases[] = {
      {"menu", "m:menu"},
      {"m:menu", "m:menu"},
      {"other:menu", "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
  };
  for (const auto& c : cases) {
    d.screens->shown.clear();
    const std::string got = error_of(d.vm, "m",
                                     std::string("game.show_dialog{ player = 'p', form = '") + c.form +
                                         "', tree = { type = 'label' }, compact = true }");
    // An empty fake after the call means the case was refused, so the error text is compared.
    // Otherwise the stored request's fields are compared.
    if (d.screens->shown.empty()) {
      EXPECT_EQ(got, c.result) << c.form;
      continue;
    }
    EXPECT_EQ(got, "no error: true") << c.form;
    EXPECT_EQ(d.screens->shown[0].form, c.result) << c.form;
    EXPECT_EQ(d.screens->shown[0].player, "p") << "the player text is passed as given";
    EXPECT_TRUE(d.screens->shown[0].compact);
    EXPECT_FALSE(d.screens->shown[0].update);
  }
  // The shown list was cleared for the last case but not filled by its refusal, so this update is
  // the only entry. Without `compact`, the flag reads false.
  EXPECT_EQ(error_of(d.vm, "m", "game.update_dialog{ player = 'p', form = 'menu', tree = { type = 'label' } }"),
            "no error: true");
  ASSERT_EQ(d.screens->shown.size(), 1U);
  EXPECT_TRUE(d.screens->shown[0].update);
  EXPECT_FALSE(d.screens->shown[0].compact);
  d.screens->answer = false;
  EXPECT_EQ(d.show("{ type = 'label' }"), "no error: false");

  // `compact` is read only after the tree passed.
  EXPECT_EQ(d.show("{ type = 'Label' }", ", compact = 'yes'"), "dialog widget: unknown type `Label`");
  EXPECT_EQ(d.show("{ type = 'label' }", ", compact = 'yes'"), "error converting Lua string to boolean");

  // `never` was never shown, so the fake's close answers false. `menu` was shown as `m:menu`
  // above, so it answers true.
  EXPECT_EQ(error_of(d.vm, "m", "game.close_dialog{ player = 'p', form = 'never' }"), "no error: false");
  EXPECT_EQ(error_of(d.vm, "m", "game.close_dialog{ player = 'p', form = 'menu' }"), "no error: true");
  EXPECT_EQ(d.screens->closed.back(), (std::pair<std::string, std::string>{"p", "m:menu"}));
  EXPECT_EQ(error_of(d.vm, "m", "game.close_dialog{ player = 'p', form = 'other:menu' }"),
            "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace");
}

// A form id a client could not answer by, or whose closes would crowd a stalled player's outbox,
// is refused with the bound named; the longest one allowed is shown (the control).
TEST(DialogFunctions, AFormIdPastTheClientsBoundIsRefused) {
  Dialogs d;
  // Qualification prepends "m:", two bytes, so this form qualifies to exactly MAX_FORM_ID bytes,
  // the longest accepted.
  const std::string longest(vossik_core::proto::MAX_FORM_ID - 2, 'f');  // "m:" in front
  const auto show = [&](const std::string& form) {
    return error_of(d.vm, "m", "game.show_dialog{ player = 'p', form = '" + form + "', tree = { type = 'label' } }");
  };
  EXPECT_EQ(show(longest), "no error: true");
  ASSERT_EQ(d.screens->shown.size(), 1U);
  EXPECT_EQ(d.screens->shown[0].form.size(), vossik_core::proto::MAX_FORM_ID);
  EXPECT_EQ(show(longest + "f"), "a dialog's form id holds at most 128 bytes, and this one holds 129");
  // A mebibyte of 'f' plus the two-byte prefix gives 1,048,578. The size is checked after
  // qualify_id, so the message reports the qualified length.
  EXPECT_EQ(show(std::string(1 << 20, 'f')), "a dialog's form id holds at most 128 bytes, and this one holds 1048578");
  EXPECT_EQ(d.screens->shown.size(), 1U) << "nothing past the bound reached the server";
  // close_dialog shares qualified_form, so two extra bytes on the longest form give 130 and the
  // same refusal.
  EXPECT_EQ(error_of(d.vm, "m", "game.close_dialog{ player = 'p', form = '" + longest + "ff' }"),
            "a dialog's form id holds at most 128 bytes, and this one holds 130");
}

TEST(DialogFunctions, WithoutAServerCheckEverythingThenAnswerFalse) {
  // The slot is empty, so widget and hover errors are still raised in full, but each accepted call
  // answers false without charging any messages.
  Dialogs d(false);
  EXPECT_EQ(d.show("{ type = 'Label' }"), "dialog widget: unknown type `Label`");
  EXPECT_EQ(d.show("{ type = 'label' }"), "no error: false");
  EXPECT_EQ(error_of(d.vm, "m", "game.update_dialog{ player = 'p', form = 'f', tree = { type = 'label' } }"),
            "no error: false");
  EXPECT_EQ(error_of(d.vm, "m", "game.close_dialog{ player = 'p', form = 'f' }"), "no error: false");
  EXPECT_EQ(error_of(d.vm, "m", "game.set_hover('p', { [5] = string.rep('x', 257) })"),
            "set_hover: the line for material 5 is 257 bytes, over the cap of 256");
  EXPECT_EQ(error_of(d.vm, "m", "game.set_hover('p', { [5] = 'x' })"), "no error: false");
}

TEST(DialogFunctions, ADialogPastOneFrameIsRefused) {
  Dialogs d;
  // 1,024 labels each carry 1,024 bytes of text, about one mebibyte of text alone. Encoding
  // overhead then pushes the message past MAX_MESSAGE, while the tree itself passes every other
  // limit.
  const std::string got = eval(d.vm, "m",
                               "local text = string.rep('x', 1024)"
                               " local kids = {} for i = 1, 1024 do kids[i] = { type = 'label', text = text } end"
                               " local ok, e = pcall(game.show_dialog, { player = 'p', form = 'f',"
                               "   tree = { type = 'container', children = kids } })"
                               " return e");
  EXPECT_TRUE(got.starts_with("\"dialog takes ")) << got;
  EXPECT_TRUE(got.ends_with(" bytes on the wire, over the limit of 1048576\"")) << got;
  // The byte count follows the fixed prefix. The bounds check that it exceeds the limit yet stays
  // under about 1,100 bytes per label, so per-widget overhead is small.
  const std::size_t bytes = std::stoul(got.substr(std::string_view("\"dialog takes ").size()));
  EXPECT_GT(bytes, 1048576U);
  EXPECT_LT(bytes, 1024U * 1100U);
  EXPECT_TRUE(d.screens->shown.empty());
}

TEST(DialogFunctions, HoverLinesAreKeyedByMaterialAndCapped) {
  Dialogs d;
  // Block `stone` is registered in mod `b`, and its numeric material id is fetched as text so it
  // can be pasted into the Lua chunk as a key.
  load(d.vm, "b", "game.register_block{ id = 'stone' }");
  const std::string stone = eval(d.vm, "b", "return game.get_block_id('b:stone')");
  using Lines = std::vector<ui::host::HoverLine>;
  // Both nil and an empty table still reach the fake, each with an empty list, so clearing a
  // player's hover lines is a real request.
  EXPECT_EQ(error_of(d.vm, "m", "game.set_hover('p', nil)"), "no error: true");
  EXPECT_EQ(error_of(d.vm, "m", "game.set_hover('p', {})"), "no error: true");
  ASSERT_EQ(d.screens->hovers.size(), 2U);
  EXPECT_EQ(d.screens->hovers[0], (std::pair<std::string, Lines>{"p", {}}));
  EXPECT_EQ(d.screens->hovers[1], (std::pair<std::string, Lines>{"p", {}}));

  d.screens->hovers.clear();
  // The block is keyed twice, once by name and once by number. material_of resolves both to one id
  // and insert_or_assign keeps one line, whichever raw_pairs visits last. That is why the check on
  // lines[0] accepts either text.
  EXPECT_EQ(error_of(d.vm, "m",
                     "game.set_hover('p', { ['b:stone'] = 'by id', [" + stone +
                         "] = 'by number', [9] = "
                         "string.rep('y', 256), [3] = 'three' })"),
            "no error: true");
  ASSERT_EQ(d.screens->hovers.size(), 1U);
  const Lines& lines = d.screens->hovers[0].second;
  ASSERT_EQ(lines.size(), 3U) << "one line for the block named both ways";
  const auto material = static_cast<material::MaterialId>(std::stoi(stone));
  EXPECT_EQ(lines[0], (ui::host::HoverLine{material, lines[0].second}));
  EXPECT_TRUE(lines[0].second == "by id" || lines[0].second == "by number");
  EXPECT_EQ(lines[1], (ui::host::HoverLine{3, "three"}));
  EXPECT_EQ(lines[2], (ui::host::HoverLine{9, std::string(256, 'y')}));

  EXPECT_EQ(error_of(d.vm, "m", "game.set_hover('p', { [5] = string.rep('x', 257) })"),
            "set_hover: the line for material 5 is 257 bytes, over the cap of 256");
  // Exactly 256 lines is the cap and is accepted. Keys 1 to 256 become material ids directly.
  EXPECT_EQ(error_of(d.vm, "m",
                     "game.set_hover('p', (function() local t = {} for i = 1, 256 do t[i] = 'l' end "
                     "return t end)())"),
            "no error: true");
  EXPECT_EQ(error_of(d.vm, "m",
                     "game.set_hover('p', (function() local t = {} for i = 1, 257 do t[i] = 'l' end "
                     "return t end)())"),
            "set_hover: 257 lines, over the cap of 256");
  // An unknown block name is refused during the walk, before anything reaches the fake. The fake
  // therefore holds only the named call and the 256-line call.
  EXPECT_EQ(error_of(d.vm, "m", "game.set_hover('p', { ['b:nothing'] = 'x' })"),
            "no block registered with id `b:nothing`");
  EXPECT_EQ(d.screens->hovers.size(), 2U);
}

// ---- Dialog events

struct Events {
  LuaVm vm = testing::make_vm();
  identity::PlayerUuid player = *identity::PlayerUuid::from_hex(PLAYER);

  // Mod m's hook stores every event in SEEN and returns ANSWER, which tests set beforehand. Mod n
  // counts calls, which detects any event delivered to a mod that did not own the dialog.
  Events() {
    load(vm, "m", "ANSWER = nil game.register_on_dialog_event(function(e) SEEN = e return ANSWER end)");
    load(vm, "n", "CALLS = 0 game.register_on_dialog_event(function(e) CALLS = CALLS + 1 return true end)");
  }
  // The owner defaults to `m` and the stack is absent. Tests that need a stack set it on the
  // returned value.
  vm::DialogEvent event(proto::DialogEvent kind, std::string owner = "m") {
    return vm::DialogEvent{std::move(owner), "m:menu", std::nullopt, std::move(kind), player};
  }
};

TEST(DialogEvents, HandTheOwnerOneTableOfWhatHappened) {
  namespace de = proto::dialog_event;
  // The tables as `show` prints them: keys in text order.
#define FORM "form=\"m:menu\","
#define WHO "player=\"" PLAYER_HEX "\""
  std::vector<std::uint16_t> cells(27, 0);
  cells[0] = 4;
  cells[26] = 7;
  struct Case {
    const char* why;
    proto::DialogEvent kind;
    std::string table;
  };
  // Expected texts list keys in text order. That is why `cells` prints 1, 10, 11 and so on.
  // Indices are one-based: Chose 65535 becomes 65536 and slot 0 becomes 1. Shape 0x4000001 has
  // bits 0 and 26, matching cells[0] = 4 and cells[26] = 7, and prints as 67108865.
  const Case cases[] = {
      {"a right click", de::Pressed{"ok", proto::ButtonClick::Right},
       "{click=\"right\"," FORM "kind=\"pressed\",name=\"ok\"," WHO "}"},
      {"a double click", de::Pressed{"ok", proto::ButtonClick::Double},
       "{click=\"double\"," FORM "kind=\"pressed\",name=\"ok\"," WHO "}"},
      {"a submission", de::Submitted{"in", "hello"}, "{" FORM "kind=\"submitted\",name=\"in\"," WHO ",text=\"hello\"}"},
      {"a toggle", de::Toggled{"cb", true}, "{checked=true," FORM "kind=\"toggled\",name=\"cb\"," WHO "}"},
      {"a slide", de::Slid{"s", -3}, "{" FORM "kind=\"slid\",name=\"s\"," WHO ",value=-3}"},
      {"the first option", de::Chose{"dd", 0}, "{" FORM "index=1,kind=\"chose\",name=\"dd\"," WHO "}"},
      {"the last option", de::Chose{"dd", 65535}, "{" FORM "index=65536,kind=\"chose\",name=\"dd\"," WHO "}"},
      {"slot 0", de::Clicked{"player:main", 0, proto::SlotClick::ShiftLeft},
       "{click=\"shift_left\"," FORM "index=1,kind=\"clicked\"," WHO ",view=\"player:main\"}"},
      {"closed", de::Closed{}, "{" FORM "kind=\"closed\"," WHO "}"},
      {"one material chiselled", de::Chiselled{"ed", 0x5, {}},
       "{" FORM "kind=\"chiselled\",name=\"ed\"," WHO ",shape=5}"},
      {"several materials chiselled", de::Chiselled{"ed", 0x4000001, cells},
       "{cells={1=4,10=0,11=0,12=0,13=0,14=0,15=0,16=0,17=0,18=0,19=0,2=0,20=0,21=0,22=0,23=0,24=0,25=0,26=0,27=7,3=0,4="
       "0,5=0,6=0,7=0,8=0,9=0}," FORM "kind=\"chiselled\",name=\"ed\"," WHO ",shape=67108865}"},
  };
#undef FORM
#undef WHO
  Events e;
  for (const auto& c : cases) {
    // The owner's hook returns nil, since ANSWER is nil, so no event is taken and the outcome lets
    // the game proceed.
    const vm::HookOutcome outcome = e.vm.dialog_event(e.event(c.kind));
    EXPECT_TRUE(outcome.proceed) << c.why;
    EXPECT_FALSE(outcome.taken) << c.why;
    EXPECT_TRUE(outcome.failures.empty()) << c.why;
    EXPECT_EQ(eval(e.vm, "m", "return SEEN"), c.table) << c.why;
  }
  EXPECT_EQ(eval(e.vm, "m", "return #SEEN.cells"), "27");
  EXPECT_EQ(eval(e.vm, "n", "return CALLS"), "0") << "only the owner hears its dialog";
  // A Closed event after the chiselled one leaves SEEN with only form, kind and player. The table
  // is therefore built fresh for each event and carries no stale `cells` or `name`.
  e.vm.dialog_event(e.event(proto::dialog_event::Closed{}));
  EXPECT_EQ(eval(e.vm, "m", "local n = 0 for _ in pairs(SEEN) do n = n + 1 end return n"), "3");
}

TEST(DialogEvents, ADroppedStackIsTakenOnlyByTrue) {
  Events e;
  struct Case {
    const char* answer;
    bool taken;
  };
  // Only the boolean true takes the stack. A truthy number, a string, a table, nil and false all
  // leave it untaken.
  const Case cases[] = {{"true", true}, {"1", false},     {"'true'", false},
                        {"nil", false}, {"false", false}, {"{}", false}};
  for (const auto& c : cases) {
    ASSERT_EQ(eval(e.vm, "m", std::string("ANSWER = ") + c.answer + " return 0"), "0");
    vm::DialogEvent event = e.event(proto::dialog_event::Dropped{proto::SlotClick::Right});
    // The stack's second field is 27 * 3, and the mod reads `count` 3 from the table stack_table
    // builds, so the case pins that conversion as well as the `material` 9.
    event.stack = inventory::Stack{9, 27 * 3, std::nullopt, std::nullopt, std::nullopt};
    const vm::HookOutcome outcome = e.vm.dialog_event(event);
    EXPECT_EQ(outcome.taken, c.taken) << c.answer;
    EXPECT_EQ(eval(e.vm, "m",
                   "return SEEN.kind .. ' ' .. SEEN.click .. ' ' .. SEEN.stack.material .. ' ' .. "
                   "SEEN.stack.count"),
              "\"dropped right 9 3\"")
        << c.answer;
  }
}

TEST(DialogEvents, ARaisingOwnerIsDisabledOnce) {
  test_support::LogCapture captured;
  Events e;
  load(e.vm, "bad", "game.register_on_dialog_event(function(e) error('broken') end)");
  vm::DialogEvent event = e.event(proto::dialog_event::Dropped{}, "bad");
  event.stack = inventory::Stack{9, 27, std::nullopt, std::nullopt, std::nullopt};
  // The hook raises, so the failure is reported under its owner's name and the stack stays
  // untaken.
  const vm::HookOutcome first = e.vm.dialog_event(event);
  ASSERT_EQ(first.failures.size(), 1U);
  EXPECT_EQ(first.failures[0].first, "bad");
  EXPECT_FALSE(first.taken);
  // The same event again produces no failure, because the faulted owner is skipped rather than
  // called. Mod n, which is not the owner, is still never called.
  const vm::HookOutcome later = e.vm.dialog_event(event);
  EXPECT_TRUE(later.failures.empty()) << "a faulted owner is skipped";
  EXPECT_FALSE(later.taken);
  EXPECT_EQ(eval(e.vm, "n", "return CALLS"), "0");
  // An owner with no registered hook produces neither a failure nor a take.
  const vm::HookOutcome nobody = e.vm.dialog_event(e.event(proto::dialog_event::Closed{}, "ghost"));
  EXPECT_TRUE(nobody.failures.empty());
  EXPECT_FALSE(nobody.taken);
}

}  // namespace
}  // namespace vossik_core::script::lua_vm::dialogs_test
#undef PLAYER_HEX
#undef FORM
#undef WHO
