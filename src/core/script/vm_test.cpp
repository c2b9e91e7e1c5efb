/*
 * Tests that pin the text scripting errors show. Each ScriptError variant must give one fixed
 * display string through both message() and fmt, and a separate debug string that alone carries
 * the detail. HostError wrappers must expose their cause through source() and display_chain.
 * FaultedSet must keep each id once and hand out byte-ordered snapshot lists.
 */
#include "core/script/vm.hpp"

#include <gtest/gtest.h>

#include "core/script/host.hpp"

namespace vossik_core::script {
namespace {

using vm::ScriptError;

TEST(ScriptErrorText, DisplayNeverShowsTheDetail) {
  struct Case {
    ScriptError error;
    const char* display;
    const char* debug;
  };
  // Each row pairs one variant with its expected display and debug text; the Runtime detail holds
  // a real newline, tab and quotes, so the debug string must show them escaped.
  const Case cases[] = {
      {ScriptError::Vm{"lua54", "memory error: not enough memory"}, "could not initialise the lua54 script VM",
       R"(Vm { backend: "lua54", detail: "memory error: not enough memory" })"},
      {ScriptError::Load{"core", "syntax error: x"}, "mod `core` failed to load",
       R"(Load { mod_id: "core", detail: "syntax error: x" })"},
      {ScriptError::Runtime{"farm", "on_tick", "runtime error: boom\n\tat \"x\""}, "mod `farm` errored in on_tick",
       R"(Runtime { mod_id: "farm", context: "on_tick", detail: "runtime error: boom\n\tat \"x\"" })"},
      {ScriptError::BudgetExceeded{"loop", "init.lua"}, "mod `loop` exceeded its instruction budget in init.lua",
       R"(BudgetExceeded { mod_id: "loop", context: "init.lua" })"},
      {ScriptError::OutOfMemory{"bomb", "on_place"}, "mod `bomb` exceeded the script memory limit in on_place",
       R"(OutOfMemory { mod_id: "bomb", context: "on_place" })"},
      {ScriptError::RegistrationClosed{"late", "late:stone"},
       "mod `late` tried to register `late:stone` after registration closed",
       R"(RegistrationClosed { mod_id: "late", what: "late:stone" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source(), nullptr);
  }
  // Two Vm errors that differ only in detail, one of them empty, must display the same, so the
  // detail cannot leak into the display text.
  EXPECT_EQ(ScriptError(ScriptError::Vm{"lua54", "anything at all"}).message(),
            ScriptError(ScriptError::Vm{"lua54", ""}).message());
  EXPECT_EQ(ScriptError(ScriptError::OutOfMemory{"a", "b"}).kind(), ScriptError::Kind::OutOfMemory);
}

// The scan, read and resolve variants keep the wrapped error as their source, and display_chain
// puts each cause on its own line after "  caused by: ".
TEST(HostErrorText, DisplayAndSource) {
  auto manifest = std::make_shared<const MessageError>("mod.toml: `id` is missing");
  const auto scan = host::HostError::scan("/srv/mods", manifest);
  EXPECT_EQ(scan.message(), "could not read mods from `/srv/mods`");
  EXPECT_EQ(scan.source(), manifest.get());
  EXPECT_EQ(display_chain(scan), "could not read mods from `/srv/mods`\n  caused by: mod.toml: `id` is missing");

  auto os = std::make_shared<const MessageError>("No such file or directory (os error 2)");
  const auto read = host::HostError::read_entry("/srv/mods/a/init.lua", os);
  EXPECT_EQ(read.message(), "could not read `/srv/mods/a/init.lua`");
  EXPECT_EQ(read.source(), os.get());

  auto cycle = std::make_shared<const MessageError>("dependency cycle: a -> b -> a");
  const auto resolve = host::HostError::resolve(cycle);
  EXPECT_EQ(resolve.message(), "could not resolve mod dependencies");
  EXPECT_EQ(resolve.source(), cycle.get());

  // Unlike the three above, the script variant has no source; it repeats the inner message, and
  // the inner ScriptError is reached through get_if and compares equal to the one passed in.
  const ScriptError inner = ScriptError::Vm{"lua54", "memory error: not enough memory"};
  const auto script = host::HostError::script(inner);
  EXPECT_EQ(script.message(), inner.message());
  EXPECT_EQ(script.source(), nullptr);
  ASSERT_NE(script.get_if<host::HostError::Script>(), nullptr);
  EXPECT_EQ(script.get_if<host::HostError::Script>()->error, inner);
}

TEST(FaultedSet, IdsEnterOnceAndListSorted) {
  vm::FaultedSet set;
  set.insert("b");
  set.insert("a");
  set.insert("b");
  const auto first = set.sorted();
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));
  set.insert("B");
  set.insert("\xc3\xa9");  // bytes above ASCII sort last
  // sorted() hands out a copy, so the list taken before the later inserts still holds only two
  // ids.
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b"})) << "a list handed out does not change";
  // The order is by byte value, so "B" precedes "a".
  EXPECT_EQ(set.sorted(), (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  // contains() matches exact bytes: another case or a trailing space is a different id.
  EXPECT_TRUE(set.contains("a"));
  EXPECT_FALSE(set.contains("A"));
  EXPECT_FALSE(set.contains("a "));
}

}  // namespace
}  // namespace vossik_core::script
