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
      {"nonsense=loud,info", log::Level::Info, "x", true},
  };
  for (const auto& c : cases) {
    log::set_filter(c.spec);
    EXPECT_EQ(log::enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
  }
  log::set_filter("info");
}

std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  return lines;
}

TEST(LogLine, LevelTargetMessageAndFields) {
  EXPECT_EQ(log::format_line(log::Level::Warn, "vossik_core::persist", "chunk skipped",
                             {{"pos", "1,2,3"}, {"count", 4}}),
            " WARN vossik_core::persist: chunk skipped pos=1,2,3 count=4");
  // Text from mods and clients cannot forge a line of its own.
  EXPECT_EQ(log::format_line(log::Level::Info, "t", "a\nERROR b", {{"name", "x\r\ty\x01"}}),
            " INFO t: a\\nERROR b name=x\\r\\ty\\x01");
  log::set_filter("info");
  captured().clear();
  log::set_capture([](log::Level, const std::string& line) { captured().push_back(line); });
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
  EXPECT_EQ(display_chain(top), "save failed\n  caused by: could not save chunk\n  caused by: disk full");
  EXPECT_EQ(display_chain(MessageError("alone")), "alone");
}

}  // namespace
}  // namespace vossik_core
