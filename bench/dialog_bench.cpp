// The price of a dialog: game.show_dialog of a 1,000-widget tree into a screens object that
// drops it, against a Lua function that copies the same nested tables field by field with
// `pairs`; and ui::limits::check of a 4,096-node tree against one pass that only reads every
// node's text lengths; and a show of a 100-label tree through the server's screens, which keep
// each open dialog's encoding, against the same show with nothing kept (measured, queued and
// its owner recorded, as the screens did before they kept anything). Each figure is the best
// of interleaved rounds; the ratios are on lines of their own. Last, the same show through to the
// frames a connection writes (the show, the connection's take of the outbox, the frames it keeps
// for its write), against one encoding of the same request's tree into a frame: a dialog is
// encoded once, at the show, and its bytes are what the connection writes.
#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/proto/error.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/ui/host.hpp"
#include "core/ui/limits.hpp"
#include "server/handle/screens.hpp"
#include "server/transport/frame.hpp"
#include "timing.hpp"

namespace {

using vossik_core::script::lua_vm::LuaVm;
namespace ui = vossik_core::ui;

constexpr int ROUNDS = 15;
constexpr lua_Integer SHOWS = 50;

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "dialog_bench: {}\n", what);
  std::exit(1);
}

struct Drop final : ui::host::Access {
  std::size_t nodes = 0;
  ui::host::Answer show(ui::host::ShowRequest request) override {
    nodes += request.tree.nodes.size();
    return true;
  }
  bool close(std::string_view, std::string_view) override { return false; }
  ui::host::Answer set_hover(std::string_view, std::vector<ui::host::HoverLine>) override { return false; }
};

// A root container of 27 rows, each of 36 widgets of several kinds and a style: 1,000 widgets.
constexpr const char* MOD = R"(
  local rows = {}
  for r = 1, 27 do
    local kids = {}
    for k = 1, 36 do
      local m = k % 5
      if m == 0 then
        kids[k] = { type = 'label', name = 'l' .. k, text = 'A label of some length ' .. k }
      elseif m == 1 then
        kids[k] = { type = 'button', name = 'b' .. k, text = 'Press', tooltip = 'does a thing',
                    style = { background = { 10, 20, 30 }, text_size = 12 } }
      elseif m == 2 then
        kids[k] = { type = 'slider', name = 's' .. k, min = 0, max = 10, value = 5 }
      elseif m == 3 then
        kids[k] = { type = 'dropdown', name = 'd' .. k, options = { 'one', 'two', 'three' }, selected = 2 }
      else
        kids[k] = { type = 'item_slot', view = 'player:main', index = k }
      end
    end
    rows[r] = { type = 'container', direction = 'row', gap = 2, children = kids }
  end
  TREE = { type = 'container', children = rows }

  local function copy(t)
    local out = {}
    for k, v in pairs(t) do
      if type(v) == 'table' then out[k] = copy(v) else out[k] = v end
    end
    return out
  end
  local P = string.rep('0', 62) .. 'ab'
  function bench_show(n) for i = 1, n do game.show_dialog{ player = P, form = 'f', tree = TREE } end end
  function bench_copy(n) for i = 1, n do copy(TREE) end end
)";

// Milliseconds per call of `name`'s loop body.
double per_call(LuaVm& vm, int env, const char* name) {
  lua_State* L = vm.lua();
  lua_rawgeti(L, LUA_REGISTRYINDEX, env);
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  lua_pushinteger(L, SHOWS);
  const auto start = std::chrono::steady_clock::now();
  auto called = vm.call_armed(1, 0, 2'000'000'000u);
  if (!called) fail(called.error().text().c_str());
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / static_cast<double>(SHOWS);
}

// A root with 4,095 children of mixed kinds, each with a name and most with a tooltip.
ui::tree::Tree wide_tree() {
  namespace w = ui::tree::widget;
  ui::tree::Tree tree;
  tree.nodes.push_back({w::Container{}, "root", {}, {}, 0, {}, {}, 1, 4095});
  for (std::uint32_t i = 1; i < 4096; ++i) {
    ui::tree::Widget widget;
    switch (i % 4) {
      case 0: widget = w::Label{"A label of some length"}; break;
      case 1: widget = w::Button{"Press"}; break;
      case 2: widget = w::Dropdown{{"one", "two", "three"}, 1}; break;
      default: widget = w::Slider{0, 10, 5}; break;
    }
    std::optional<std::string> tooltip;
    if (i % 3 != 0) tooltip = "does a thing";
    tree.nodes.push_back({std::move(widget), "w" + std::to_string(i), std::move(tooltip), {}, 0, {}, {}, 4096, 0});
  }
  return tree;
}

std::size_t check_passes(const ui::tree::Tree& tree, const ui::limits::Limits& limits) {
  return ui::limits::check(tree, limits).has_value() ? 1 : 0;
}

// The baseline: one pass that reads the length of every text of every node.
std::size_t text_lengths(const ui::tree::Tree& tree) {
  namespace w = ui::tree::widget;
  std::size_t total = 0;
  for (const auto& node : tree.nodes) {
    total += node.name.size() + (node.tooltip ? node.tooltip->size() : 0);
    if (const auto* l = std::get_if<w::Label>(&node.widget)) total += l->text.size();
    if (const auto* b = std::get_if<w::Button>(&node.widget)) total += b->text.size();
    if (const auto* d = std::get_if<w::Dropdown>(&node.widget)) {
      for (const auto& o : d->options) total += o.size();
    }
  }
  return total;
}

namespace endpoint = vossik_server::transport::endpoint;
using vossik_core::identity::PlayerUuid;

const std::string PLAYER = std::string(62, '0') + "ab";

std::shared_ptr<endpoint::Shared> one_player() {
  endpoint::Startup s;
  s.control = std::make_shared<vossik_server::sim::Control>();
  s.max_players = 4;
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  auto shared = endpoint::Shared::create(std::move(s));
  shared->add_player(*PlayerUuid::from_hex(PLAYER), shared->spawn());
  return shared;
}

ui::host::ShowRequest hundred_labels() {
  ui::host::ShowRequest r;
  r.player = PLAYER;
  r.form = "m:menu";
  r.tree.nodes.push_back({ui::tree::widget::Container{}, "", {}, {}, 0, {}, {}, 1, 100});
  for (int i = 0; i < 100; ++i) {
    r.tree.nodes.push_back(
        {ui::tree::widget::Label{"A label of some length " + std::to_string(i)}, "", {}, {}, 0, {}, {}, 101, 0});
  }
  return r;
}

// A show with nothing kept: what the screens did before they kept open dialogs. The message is
// measured against a frame, the player looked up, the outbox offered it (measuring it again),
// the owner recorded and the views asked for.
struct PlainScreens {
  std::shared_ptr<endpoint::Shared> shared;
  std::map<std::pair<PlayerUuid, std::string>, std::string> open;

  bool show(ui::host::ShowRequest request) {
    namespace server = vossik_core::proto::server;
    vossik_core::proto::ServerMessage message =
        server::ShowDialog{request.form, std::move(request.tree), request.compact};
    if (vossik_core::proto::encoded_size(message) > vossik_core::proto::MAX_MESSAGE) return false;
    const auto player = PlayerUuid::from_hex(request.player);
    if (!player) return false;
    {
      std::lock_guard lock(shared->player_table()->mutex);
      if (!shared->player_table()->records.contains(*player)) return false;
    }
    if (!open.contains({*player, request.form}) && open.size() >= vossik_server::handle::MAX_OPEN_DIALOGS) {
      return false;
    }
    const auto offer =
        shared->offer_entity_messages(*player, std::span<vossik_core::proto::ServerMessage>(&message, 1));
    if (offer.outcome != endpoint::Offer::Outcome::Queued) return false;
    std::string owner(vossik_server::handle::form_owner(request.form));
    open.insert_or_assign({*player, std::move(request.form)}, std::move(owner));
    return shared->view_updates(*player).empty();
  }
};

// The screens' show, then what the player's connection does with it on its next turn: the take
// of the outbox and the frames kept for the write, a dialog's as the bytes it was encoded to.
struct ShownToTheWire {
  std::shared_ptr<endpoint::Shared> shared;
  vossik_server::handle::Screens screens{shared};
  PlayerUuid player = *PlayerUuid::from_hex(PLAYER);
  std::uint64_t session = [this] {
    std::lock_guard lock(shared->player_table()->mutex);
    return shared->player_table()->records.at(player).session;
  }();
  std::size_t written = 0;

  bool show(ui::host::ShowRequest request) {
    if (!screens.show(std::move(request))) return false;
    vossik_server::transport::frame::Batch batch;
    for (const endpoint::Outgoing& o : shared->take_outgoing(player, endpoint::Share{}, session)) {
      const auto kept = o.dialog ? batch.add_encoded(static_cast<std::uint8_t>(o.message.index()),
                                                     std::span<const std::uint8_t>(*o.dialog).subspan(1))
                                 : batch.add(o.message);
      if (!kept) return false;
    }
    written += batch.size();
    return !batch.empty();
  }
};

// One encoding of the request's tree into a frame, as a show must make at the least.
struct EncodedOnce {
  std::size_t written = 0;
  bool show(ui::host::ShowRequest request) {
    namespace server = vossik_core::proto::server;
    const vossik_core::proto::ServerMessage message =
        server::ShowDialog{std::move(request.form), std::move(request.tree), request.compact};
    auto frame = vossik_server::transport::frame::encode(message);
    if (!frame) return false;
    written += frame->size();
    return true;
  }
};

// Microseconds per show of `requests`, each consumed.
template <class S>
double per_show(S& screens, std::vector<ui::host::ShowRequest>& requests) {
  std::size_t shown = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto& r : requests) shown += screens.show(std::move(r)) ? 1 : 0;
  const auto end = std::chrono::steady_clock::now();
  if (shown != requests.size()) fail("a show was refused");
  return std::chrono::duration<double, std::micro>(end - start).count() / static_cast<double>(requests.size());
}

}  // namespace

int main() {
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  if (!vm.load_mod("m", MOD, "/nonexistent")) fail("load");
  if (!vm.freeze()) fail("freeze");
  auto drop = std::make_shared<Drop>();
  vm.set_dialog_access(drop);
  const int env = vm.environments().at("m");

  double show = 1e30, copy = 1e30;
  for (int round = 0; round < ROUNDS; ++round) {
    show = std::min(show, per_call(vm, env, "bench_show"));
    copy = std::min(copy, per_call(vm, env, "bench_copy"));
  }
  if (drop->nodes != 1000 * static_cast<std::size_t>(SHOWS * ROUNDS)) fail("the tree is not 1,000 widgets");
  fmt::print("game.show_dialog of 1,000 widgets:         {:.1f} us/call\n", show);
  fmt::print("a pairs copy of the same tables in Lua:    {:.1f} us/copy\n", copy);
  fmt::print("ratio show_dialog/copy: {:.2f} (target at most 4)\n", show / copy);

  const ui::tree::Tree tree = wide_tree();
  constexpr ui::limits::Limits LIMITS{32, 4096, 1024, 256, 256, 1024};
  double check = 1e30, lengths = 1e30;
  std::size_t sink = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    check = std::min(check, nanoseconds_per_op(200, [&] { sink += check_passes(tree, LIMITS); }));
    lengths = std::min(lengths, nanoseconds_per_op(200, [&] { sink += text_lengths(tree); }));
  }
  fmt::print("limits::check of 4,096 nodes:              {:.1f} us\n", check / 1000.0);
  fmt::print("one pass reading every text length:        {:.1f} us\n", lengths / 1000.0);
  fmt::print("ratio check/lengths: {:.2f} (target at most 3)\n", check / lengths);
  if (sink == 0) fmt::print("\n");

  // The same request a show at a time, kept and not; each figure the best of the rounds.
  constexpr int SHOWN = 400;
  auto kept_state = one_player();
  auto plain_state = one_player();
  vossik_server::handle::Screens screens(kept_state);
  PlainScreens plain{plain_state, {}};
  const ui::host::ShowRequest model = hundred_labels();
  double kept = 1e30, bare = 1e30;
  for (int round = 0; round < ROUNDS * 2; ++round) {
    std::vector<ui::host::ShowRequest> a(SHOWN, model);
    std::vector<ui::host::ShowRequest> b(SHOWN, model);
    kept = std::min(kept, per_show(screens, a));
    bare = std::min(bare, per_show(plain, b));
  }
  fmt::print("a show of 100 labels through the screens: {:.2f} us\n", kept);
  fmt::print("the same show with nothing kept:           {:.2f} us\n", bare);
  fmt::print("ratio show kept/nothing kept: {:.2f} (target at most 1.2)\n", kept / bare);

  ShownToTheWire wire{one_player()};
  EncodedOnce once;
  double to_wire = 1e30, encoded = 1e30;
  for (int round = 0; round < ROUNDS * 2; ++round) {
    std::vector<ui::host::ShowRequest> a(SHOWN, model);
    std::vector<ui::host::ShowRequest> b(SHOWN, model);
    to_wire = std::min(to_wire, per_show(wire, a));
    encoded = std::min(encoded, per_show(once, b));
  }
  if (wire.written != once.written) fail("the connection wrote other bytes than one encoding makes");
  fmt::print("a show of 100 labels through to the frames a connection writes: {:.2f} us\n", to_wire);
  fmt::print("one encoding of the same request's tree into a frame:           {:.2f} us\n", encoded);
  fmt::print("ratio show to the wire/one encoding: {:.2f} (target at most 1.3)\n", to_wire / encoded);
  return 0;
}
