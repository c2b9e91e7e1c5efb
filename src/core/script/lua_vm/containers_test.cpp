// The container functions over a recording container object: argument checks and their
// order, what each call hands over, the tables built from the answers, and a broken
// container's stacks coming back even to a mod at its memory limit.
#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/inventory/containers.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using inventory::Stack;
using testing::error_of;
using testing::eval;
using testing::load;

// Two player UUIDs as 64 lower-case hex digits that differ only in their last byte.
#define HEX_A "00000000000000000000000000000000000000000000000000000000000000ab"
#define HEX_B "00000000000000000000000000000000000000000000000000000000000000cd"

// Containers kept in a map, every call written down as text.
struct Recording final : inventory::Containers {
  // One container: its slots, and the player who has it open, if anyone does.
  struct Box {
    std::vector<std::optional<Stack>> slots;
    std::optional<identity::PlayerUuid> holder;
  };
  // Kept in a `std::map`, so `names` lists names in ascending order.
  std::map<std::string, Box> boxes;
  // Every mutating call and every slot read appends a line here; `holder` and `names` do not.
  std::vector<std::string> calls;
  std::string maker;  // the mod of the last ensure
  // What an ensure past the quota answers; none makes as asked.
  std::optional<inventory::QuotaRefusal> over_quota;

  // The call is recorded even when it is refused. `try_emplace` keeps an existing box, so a second
  // `ensure` of the same name answers false and keeps the first size.
  std::expected<bool, inventory::QuotaRefusal> ensure(std::string_view mod, std::string_view name,
                                                      std::size_t slots) override {
    calls.push_back("ensure " + std::string(name) + " " + std::to_string(slots));
    maker = mod;
    if (over_quota) return std::unexpected(*over_quota);
    return boxes.try_emplace(std::string(name), Box{std::vector<std::optional<Stack>>(slots), std::nullopt}).second;
  }
  // The open fails when another player holds the box; the same player opening again succeeds.
  bool open(std::string_view name, const identity::PlayerUuid& player) override {
    calls.push_back("open " + std::string(name));
    const auto it = boxes.find(std::string(name));
    if (it == boxes.end() || (it->second.holder && *it->second.holder != player)) return false;
    it->second.holder = player;
    return true;
  }
  // Only the current holder can close; closing a box nobody holds fails because the empty holder
  // never equals a player.
  bool close(std::string_view name, const identity::PlayerUuid& player) override {
    calls.push_back("close " + std::string(name));
    const auto it = boxes.find(std::string(name));
    if (it == boxes.end() || it->second.holder != player) return false;
    it->second.holder.reset();
    return true;
  }
  std::vector<std::optional<Stack>> slots(std::string_view name) override {
    calls.push_back("slots " + std::string(name));
    const auto it = boxes.find(std::string(name));
    return it == boxes.end() ? std::vector<std::optional<Stack>>{} : it->second.slots;
  }
  // Places the whole stack only into an explicit, in-range, empty slot. It reports the stack's
  // units and one slot walked; anything else moves nothing.
  inventory::Moved give(std::string_view name, std::optional<std::size_t> slot, Stack stack) override {
    calls.push_back("give " + std::string(name) + " " + (slot ? std::to_string(*slot) : "any") + " " +
                    std::to_string(stack.units));
    const auto it = boxes.find(std::string(name));
    if (it == boxes.end() || !slot || *slot >= it->second.slots.size() || it->second.slots[*slot]) return {};
    it->second.slots[*slot] = stack;
    return {stack.units, 1};
  }
  // Takes at most `units`, and only from a slot holding the same kind. A slot emptied to zero is
  // cleared. For example, asking for 27 from 10 takes 10.
  inventory::Moved take(std::string_view name, const Stack& kind, std::optional<std::size_t> slot,
                        std::uint32_t units) override {
    calls.push_back("take " + std::string(name) + " " + (slot ? std::to_string(*slot) : "any") + " " +
                    std::to_string(units));
    const auto it = boxes.find(std::string(name));
    if (it == boxes.end() || !slot || *slot >= it->second.slots.size()) return {};
    auto& held = it->second.slots[*slot];
    if (!held || !held->same_kind(kind)) return {};
    const std::uint32_t taken = std::min(units, held->units);
    held->units -= taken;
    if (held->units == 0) held.reset();
    return {taken, 1};
  }
  // A held box is not removed and answers an empty list, which mirrors the refusal tested below.
  std::vector<Stack> remove(std::string_view name) override {
    calls.push_back("remove " + std::string(name));
    const auto it = boxes.find(std::string(name));
    if (it == boxes.end() || it->second.holder) return {};
    std::vector<Stack> out;
    for (const auto& s : it->second.slots) {
      if (s) out.push_back(*s);
    }
    boxes.erase(it);
    return out;
  }
  std::optional<identity::PlayerUuid> holder(std::string_view name) override {
    const auto it = boxes.find(std::string(name));
    return it == boxes.end() ? std::nullopt : it->second.holder;
  }
  // Prefix match on the name, in the map's key order.
  std::vector<std::string> names(std::string_view prefix) override {
    std::vector<std::string> out;
    for (const auto& [name, box] : boxes) {
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }
};

// Loads mod "a" before the recording object is attached. With `filled` false, the VM never gets
// container access.
struct Host {
  LuaVm vm = testing::make_vm();
  std::shared_ptr<Recording> boxes = std::make_shared<Recording>();
  explicit Host(bool filled = true) {
    load(vm, "a", "");
    if (filled) vm.set_container_access(boxes);
  }
  std::string run(const std::string& source) { return eval(vm, "a", source); }
  std::string error(const std::string& call) { return error_of(vm, "a", call); }
};

TEST(ContainerApi, MakeChecksTheNameBeforeTheCountAndKeepsTheFirstSize) {
  Host h;
  struct Case {
    const char* name;
    const char* call;
    const char* error;
  } refused[] = {
      {"no name, no slots: the name is told", "game.make_container('', 0)",
       "game.make_container needs a name; it is how the container is found again"},
      {"257 slots", "game.make_container('a', 257)", "a container has 1 to 256 slots, and this one asked for 257"},
      {"0 slots", "game.make_container('a', 0)", "a container has 1 to 256 slots, and this one asked for 0"},
  };
  // The error only has to contain the message, since error text carries more around it.
  for (const Case& c : refused) EXPECT_NE(h.error(c.call).find(c.error), std::string::npos) << c.name;
  // All three refusals raise before the container object is asked anything.
  EXPECT_TRUE(h.boxes->calls.empty()) << "a refused call asks nothing";

  EXPECT_EQ(h.run("return game.make_container('one', 1)"), "true");
  EXPECT_EQ(h.run("return game.make_container('big', 256)"), "true");
  // The name already exists, so the answer is false and the box keeps its single slot.
  EXPECT_EQ(h.run("return game.make_container('one', 7)"), "false");
  EXPECT_EQ(h.boxes->boxes.at("one").slots.size(), 1U) << "the second count is not used";
}

// Past either quota of its mod, make_container raises naming the quota, the mod and how to make
// room, as plans.capture words its own; a long name is shown by its start.
TEST(ContainerApi, MakePastTheModsQuotaRaisesNamingIt) {
  using inventory::QuotaRefusal;
  struct Case {
    const char* why;
    QuotaRefusal refusal;
    const char* call;
    const char* text;
  };
  const Case cases[] = {
      {"bytes", {QuotaRefusal::Kind::Bytes, 67'108'000, 1'000}, "game.make_container('kiln:9', 2)",
       "game.make_container: container `kiln:9` takes 1000 bytes stored, and with the 67108000 bytes of mod `a`'s "
       "other containers that passes the quota of 67108864 bytes (64 MiB) of containers a mod may store; break "
       "containers with `game.break_container` to make room"},
      {"count", {QuotaRefusal::Kind::Count, 65'536, 0}, "game.make_container('kiln:9', 2)",
       "game.make_container: container `kiln:9` would be one more than the 65536 containers of mod `a`, which passes "
       "the quota of 65536 containers a mod may hold; break containers with `game.break_container` to make room"},
      {"a long name", {QuotaRefusal::Kind::Count, 65'536, 0}, "game.make_container(('n'):rep(4096), 2)",
       "container `nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn...` would be"},
  };
  for (const Case& c : cases) {
    Host h;
    // Every `ensure` is refused with this row's refusal.
    h.boxes->over_quota = c.refusal;
    const std::string error = h.error(c.call);
    EXPECT_NE(error.find(c.text), std::string::npos) << c.why << ": " << error;
    // The make function passes its own mod's id as the owner.
    EXPECT_EQ(h.boxes->maker, "a") << c.why;
    EXPECT_TRUE(h.boxes->boxes.empty()) << c.why;
  }
}

TEST(ContainerApi, OneHolderAtATimeAndItsUuidInLowerCase) {
  Host h;
  h.run("game.make_container('chest', 3)");
  EXPECT_EQ(h.run("return game.open_container('chest', '" HEX_A "')"), "true");
  // The other player is refused while the first one holds the chest.
  EXPECT_EQ(h.run("return game.open_container('chest', '" HEX_B "')"), "false") << "another player";
  EXPECT_EQ(h.run("return game.open_container('chest', '" HEX_A "')"), "true") << "the same player again";
  // 'nope' is not a hex UUID, so the call raises before the container object is asked anything.
  EXPECT_NE(h.error("game.open_container('chest', 'nope')")
                .find("open_container takes a player UUID in hex, as a hook event reports one"),
            std::string::npos);
  // Puts 10 units of material 5 in the chest's second slot (index 1).
  h.boxes->boxes.at("chest").slots[1] = Stack{5, 10, {}, {}, {}};
  // A held chest cannot be broken, so the answer is empty and the stack stays.
  EXPECT_EQ(h.run("return game.break_container('chest')"), "{}") << "held: nothing removed";
  // Names are case-sensitive: 'CHEST' has no holder, while 'chest' reports the holder in
  // lower-case hex.
  EXPECT_EQ(h.run("return game.container_holder('CHEST') == nil and game.container_holder('chest')"), "\"" HEX_A "\"");
  EXPECT_EQ(h.run("return game.close_container('chest', '" HEX_A "')"), "true");
  // After the close, the break returns the single stack of 10. It has no `slot` field, so
  // `tostring` gives "nil".
  EXPECT_EQ(
      h.run("local s = game.break_container('chest') return #s .. ' ' .. s[1].units .. ' ' .. tostring(s[1].slot)"),
      "\"1 10 nil\"");
  EXPECT_EQ(h.run("return #game.container('chest')"), "0") << "gone";
}

TEST(ContainerApi, ListingsCarryTheirSlotsAndNames) {
  Host h;
  h.run("game.make_container('kiln:2', 3) game.make_container('kiln:1', 3) game.make_container('chest', 1)");
  h.boxes->boxes.at("kiln:1").slots[1] = Stack{5, 27, {}, {}, {}};
  // The stack at index 1 comes back as the only entry, with slot 2.
  EXPECT_EQ(h.run("local c = game.container('kiln:1') return #c .. ' ' .. c[1].slot .. ' ' .. c[1].material"),
            "\"1 2 5\"");
  EXPECT_EQ(h.run("return game.container('none')"), "{}");
  // Both listings come out in ascending name order, whatever the order of creation.
  EXPECT_EQ(h.run("return table.concat(game.containers('kiln:'), ',')"), "\"kiln:1,kiln:2\"");
  EXPECT_EQ(h.run("return table.concat(game.containers(''), ',')"), "\"chest,kiln:1,kiln:2\"");
}

TEST(ContainerApi, TransfersReadSlotAndSpecInTheirOwnOrder) {
  Host h;
  h.run("game.make_container('box', 3)");
  h.boxes->calls.clear();
  // Give checks the slot before the material, so slot 0 is reported even though the material is
  // also bad.
  EXPECT_NE(h.error("game.container_give('box', {material = 'm:nope', units = 1, slot = 0})")
                .find("container slots are numbered from 1, and 0 is not one of them"),
            std::string::npos)
      << "give reads the slot first";
  // Take checks the material first, so its error names `m:nope` and not the slot.
  const std::string take = h.error("game.container_take('box', {material = 'm:nope', units = 1, slot = 0})");
  EXPECT_EQ(take.find("container slots"), std::string::npos) << "take reads the stack table first: " << take;
  EXPECT_NE(take.find("m:nope"), std::string::npos) << take;
  // A stack of zero units is no stack, so the container object is never called.
  EXPECT_EQ(h.run("return game.container_give('box', {material = 5, units = 0})"), "0");
  EXPECT_TRUE(h.boxes->calls.empty()) << "no units, no call";

  EXPECT_EQ(h.run("return game.container_give('box', {material = 5, units = 10, slot = 2})"), "10");
  // Lua's slot 2 reaches the container object as index 1.
  EXPECT_EQ(h.boxes->calls.back(), "give box 1 10") << "slot 2 is index 1";
  // Asking for 27 takes only the 10 units that the slot holds.
  EXPECT_EQ(h.run("return game.container_take('box', {material = 5, units = 27, slot = 2})"), "10");
  // A container that does not exist moves nothing and answers 0 without raising.
  EXPECT_EQ(h.run("return game.container_give('missing', {material = 5, units = 10, slot = 1})"), "0");
}

TEST(ContainerApi, AnEmptySlotAnswersForNothingDone) {
  // No container access is attached, so every call must answer its empty form.
  Host h(false);
  EXPECT_EQ(h.run("return game.make_container('x', 1)"), "false");
  EXPECT_EQ(h.run("return game.open_container('x', '" HEX_A "')"), "false");
  EXPECT_EQ(h.run("return game.container('x')"), "{}");
  EXPECT_EQ(h.run("return game.break_container('x')"), "{}");
  EXPECT_EQ(h.run("return game.container_holder('x')"), "nil");
  EXPECT_EQ(h.run("return game.containers('')"), "{}");
  EXPECT_EQ(h.run("return game.container_give('x', {material = 5, units = 3})"), "0");
  EXPECT_EQ(h.run("return game.container_take('x', {material = 5, units = 3})"), "0");
}

// A mod that has filled its memory breaks a full container: the stacks have already left
// the world, so the answer holds them all, and the mod's next allocation fails.
TEST(ContainerApi, BrokenStacksComeBackToAModAtItsMemoryLimit) {
  // Its own VM instead of `make_vm`'s, so this test sets the limits itself.
  auto made = LuaVm::create(8ull * 1024 * 1024, 50'000'000);
  ASSERT_TRUE(made);
  LuaVm vm = std::move(*made);
  load(vm, "a", "count = 0 after = 'unset' filler = {}");
  auto boxes = std::make_shared<Recording>();
  vm.set_container_access(boxes);
  ASSERT_EQ(eval(vm, "a", "return game.make_container('chest', 256)"), "true");
  // Fills all 256 slots with units 1..256, each stack carrying a 40-character string, so that the
  // answer needs memory the mod no longer has.
  for (std::size_t i = 0; i < 256; ++i) {
    boxes->boxes.at("chest").slots[i] = Stack{5, static_cast<std::uint32_t>(i + 1), {}, {}, std::string(40, 'd')};
  }
  // The script keeps allocating strings and halves the size after each failure, stopping once even
  // 16 bytes cannot be allocated. That leaves the break to build its answer with memory already
  // full.
  const std::string ran = eval(vm, "a", R"(
    -- Fill memory until not even a small string fits; nothing below allocates outside pcall.
    local function grow(k, size) filler[k] = string.rep('x', size) end
    local size = 65536
    local n = 0
    while size >= 16 do
      n = n + 1
      if not pcall(grow, n, size) then size = size // 2 end
    end
    local broken = game.break_container('chest')
    count = #broken
    after = pcall(string.rep, 'y', 100)
    return true
  )");
  // Reaching `return true` shows that building the answer did not raise.
  EXPECT_EQ(ran, "true");
  EXPECT_TRUE(boxes->boxes.empty()) << "the container is gone";
  // Dropping the filler and collecting frees memory so the count can be read back: all 256 stacks
  // were returned.
  ASSERT_EQ(eval(vm, "a", "filler = nil collectgarbage() return count"), "256");
  // The allocation just after the answer was still refused, so the limit applied again once the
  // answer was built.
  EXPECT_EQ(eval(vm, "a", "return after"), "false") << "the allocation after the answer fails";
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
