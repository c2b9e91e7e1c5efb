/*
 * Tests check the logging filter against directive specs and the all-or-nothing handling of
 * malformed specs and environment values. They also check the NO_COLOR rule, line formatting with
 * control-character escaping, the capture hook and error-chain display. Filter state is
 * process-wide, so tests that change it put "info" back at the end.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/error.hpp"

namespace vossik_core {
namespace {

TEST(LogFilter, DirectivesLikeRustLog) {
  struct Case {
    const char* spec;
    log::Level level;
    const char* target;
    bool enabled;
  };
  // "persister" does not continue the "persist" prefix with "::". With only target directives, as
  // in "vossik_server=trace", every other target is held at ERROR.
  const Case cases[] = {
      {"info", log::Level::Info, "vossik_core::chunk", true},
      {"info", log::Level::Debug, "vossik_core::chunk", false},
      {"warn,vossik_core::persist=debug", log::Level::Debug, "vossik_core::persist::codec", true},
      {"warn,vossik_core::persist=debug", log::Level::Debug, "vossik_core::persister", false},
      {"warn,vossik_core::persist=debug", log::Level::Info, "vossik_server::sim", false},
      {"vossik_server=trace", log::Level::Trace, "vossik_server::sim", true},
      {"vossik_server=trace", log::Level::Warn, "vossik_core::chunk", false},
      {"vossik_server=trace", log::Level::Error, "vossik_core::chunk", true},
      {"off", log::Level::Error, "vossik_core", false},
      {"debug,vossik_core=off", log::Level::Error, "vossik_core::x", false},
      {"DEBUG", log::Level::Debug, "x", true},
      {"vossik_core", log::Level::Trace, "vossik_core::x", true},
  };
  for (const auto& c : cases) {
    log::set_filter(c.spec);
    EXPECT_EQ(log::enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
  }
  log::set_filter("info");
}

TEST(LogFilter, AMalformedValueIsIgnoredWhole) {
  // Each of these has one bad directive; the filter stays what it was.
  for (const char* spec : {"debug,nonsense=loud", "debug,=trace", "vossik_core=", "debug, x = verbose"}) {
    // Resetting to warn each round lets the checks below show that the old filter survived the
    // refusal: warn passes, info does not.
    ASSERT_TRUE(log::set_filter("warn"));
    EXPECT_FALSE(log::set_filter(spec)) << spec;
    EXPECT_TRUE(log::enabled(log::Level::Warn, "x")) << spec;
    EXPECT_FALSE(log::enabled(log::Level::Info, "x")) << spec;
  }
  struct EnvCase {
    const char* rust_log;
    log::Level level;
    bool enabled;
  };
  // "debug,a=loud" is refused whole and falls back to info, so debug is off and info on; "\xff" is
  // not UTF-8 and also falls back.
  const EnvCase env_cases[] = {
      {nullptr, log::Level::Info, true},
      {nullptr, log::Level::Debug, false},
      {"debug", log::Level::Debug, true},
      {"debug,a=loud", log::Level::Debug, false},
      {"debug,a=loud", log::Level::Info, true},
      {"debug\xff", log::Level::Debug, false},
      {"", log::Level::Info, true},
  };
  for (const auto& c : env_cases) {
    // Starting from error means a pass at Info proves set_filter_from_env replaced the filter.
    log::set_filter("error");
    log::set_filter_from_env(c.rust_log);
    EXPECT_EQ(log::enabled(c.level, "vossik_core::x"), c.enabled) << (c.rust_log ? c.rust_log : "(unset)");
  }
  log::set_filter("info");
}

TEST(LogColours, OnlyANonEmptyUtf8NoColorTurnsThemOff) {
  EXPECT_TRUE(log::colours_wanted(nullptr));
  EXPECT_TRUE(log::colours_wanted(""));
  EXPECT_TRUE(log::colours_wanted("\xff"));
  EXPECT_FALSE(log::colours_wanted("1"));
  EXPECT_FALSE(log::colours_wanted("0"));
}

// Static storage because Capture is a plain function pointer: the lambda below has no captures, so
// it converts, and it reaches the lines only through this function.
std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  return lines;
}

TEST(LogLine, LevelTargetMessageAndFields) {
  EXPECT_EQ(
      log::format_line(log::Level::Warn, "vossik_core::persist", "chunk skipped", {{"pos", "1,2,3"}, {"count", 4}}),
      " WARN vossik_core::persist: chunk skipped pos=1,2,3 count=4");
  // Text from mods and clients cannot forge a line of its own.
  EXPECT_EQ(log::format_line(log::Level::Info, "t", "a\nERROR b", {{"name", "x\r\ty\x01"}}),
            " INFO t: a\\nERROR b name=x\\r\\ty\\x01");
  log::set_filter("info");
  captured().clear();
  log::set_capture([](log::Level, const std::string& line) { captured().push_back(line); });
  // Below the info filter, so it never reaches the callback; hence exactly one captured line.
  log::debug("t", "hidden");
  log::info("t", "shown", {{"mod_id", "core"}});
  log::set_capture(nullptr);
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_EQ(captured()[0], " INFO t: shown mod_id=core");
}

TEST(ErrorChain, PrintsCausesInOrder) {
  auto root = share_error(MessageError("disk full"));
  MessageError middle("could not save chunk", root);
  MessageError top("save failed", share_error(middle));
  // Each cause follows on its own line, indented with "caused by:", from outermost to root.
  EXPECT_EQ(display_chain(top), "save failed\n  caused by: could not save chunk\n  caused by: disk full");
  EXPECT_EQ(display_chain(MessageError("alone")), "alone");
}

}  // namespace
}  // namespace vossik_core
