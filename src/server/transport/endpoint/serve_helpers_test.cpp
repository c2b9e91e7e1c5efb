// The connection task's pure helpers: the granted view, a client's input flags, particle
// bursts split across messages, the chat pacer and the characters a chat line may not carry.
#include "server/transport/endpoint/serve.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

// The cases pin the clamp: a request of 0 is raised to 1, a request above the server's radii is
// cut to them, and the server's own radii are cut further to 32 horizontally and 16 vertically, so
// 200,200 against 40,20 yields 32,16.
TEST(ServeHelpers, ViewDistanceIsGrantedWithinTheServersRadii) {
  struct Case {
    std::uint8_t h, v, server_h, server_v, want_h, want_v;
  };
  for (const auto& c : {Case{0, 0, 8, 12, 1, 1}, Case{200, 200, 8, 12, 8, 12}, Case{3, 4, 8, 12, 3, 4},
                        Case{200, 200, 40, 20, 32, 16}}) {
    // The values are cast to int for the failure message because a uint8_t would stream as a
    // character.
    EXPECT_EQ(granted_view(c.h, c.v, c.server_h, c.server_v), std::make_pair(c.want_h, c.want_v))
        << int(c.h) << "," << int(c.v);
  }
}

// The cases read the flags as bit 0 jump, bit 1 sprint, bit 2 sneak and bit 3 fly; 6 sets sprint
// and sneak and yields Sneak, and without may_fly the fly bit is dropped while jump still holds.
TEST(ServeHelpers, InputFlagsBecomeTheIntent) {
  using vossik_core::phys::Gait;
  struct Case {
    const char* name;
    std::uint32_t flags;
    bool may_fly;
    Gait gait;
    bool jump, fly;
  };
  // 0xFFFFFFF0U sets every bit from 4 up and none of the four read bits, so it must act like 0
  // even when flying is allowed.
  for (const auto& c :
       {Case{"walk", 0, false, Gait::Walk, false, false}, Case{"jump", 1, false, Gait::Walk, true, false},
        Case{"sprint", 2, false, Gait::Sprint, false, false},
        Case{"sneak wins over sprint", 6, false, Gait::Sneak, false, false},
        Case{"fly refused", 8 | 1, false, Gait::Walk, true, false},
        Case{"fly allowed", 8, true, Gait::Walk, false, true},
        Case{"high bits ignored", 0xFFFFFFF0U, true, Gait::Walk, false, false}}) {
    // Only the first and third components, 0.5 and -0.25, reach intent.walk; the middle 9.0
    // differs from both, so a walk vector that took it would fail the check below.
    const vossik_core::session::action::Input input{1, {0.5F, 9.0F, -0.25F}, {1.0F, 2.0F}, c.flags};
    const auto intent = intent_of(input, c.may_fly);
    EXPECT_EQ(intent.gait, c.gait) << c.name;
    EXPECT_EQ(intent.jump, c.jump) << c.name;
    EXPECT_EQ(intent.fly, c.fly) << c.name;
    EXPECT_EQ(intent.walk, (std::array<float, 2>{0.5F, -0.25F})) << c.name;
  }
  // Pins the exact 64-bit packing of a look pair, so a change of component order or encoding shows
  // up here.
  EXPECT_EQ(pack_look({1.0F, -2.0F}), 0xC00000003F800000ULL);
}

TEST(ServeHelpers, BurstsGoSixtyFourToAMessage) {
  // Each burst's count carries its index, so the loop below checks that bursts keep their order
  // across message boundaries as 130 bursts split into 64, 64 and 2.
  std::vector<vossik_core::particle::Burst> bursts(130);
  for (std::size_t i = 0; i < bursts.size(); ++i) bursts[i].count = static_cast<std::uint16_t>(i);
  std::vector<std::size_t> sizes;
  std::uint16_t expect = 0;
  for (const auto& m : particle_messages(bursts)) {
    // std::get throws if particle_messages yields anything but Particles, which fails the test.
    const auto& p = std::get<vossik_core::proto::server::Particles>(m);
    sizes.push_back(p.bursts.size());
    for (const auto& b : p.bursts) EXPECT_EQ(b.count, expect++);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 2}));
}

namespace chat_pacing_cases {

using std::chrono::milliseconds;

// One or more lines arriving at the same instant, at_ms after the pacer's start.
struct Arrivals {
  std::int64_t at_ms;
  int lines;
};

struct PacingCase {
  const char* why;
  std::vector<Arrivals> arrivals;
  int passed;
  std::vector<std::int64_t> notices_ms;  // the instants a dropped line brought a notice
};

// Runs the arrivals through a fresh pacer: how many lines passed, and when the player was told.
std::pair<int, std::vector<std::int64_t>> pace(const std::vector<Arrivals>& arrivals) {
  ChatPacing pacing;
  // A default time_point serves as the start; only the offsets added to it matter to the pacer.
  const ChatPacing::Clock::time_point start{};
  int passed = 0;
  std::vector<std::int64_t> notices;
  for (const Arrivals& a : arrivals) {
    for (int i = 0; i < a.lines; ++i) {
      const auto verdict = pacing.admit(start + milliseconds(a.at_ms));
      EXPECT_FALSE(verdict.pass && verdict.notice) << "only a dropped line brings a notice";
      passed += verdict.pass ? 1 : 0;
      // The arrival time is recorded, not just a count, so cases can check which instants were
      // told.
      if (verdict.notice) notices.push_back(a.at_ms);
    }
  }
  return {passed, notices};
}

// One line every step_ms over the half-open span from from_ms up to until_ms, so every(125,
// 10'000) gives 80 lines at 0, 125, and so on up to 9875.
std::vector<Arrivals> every(std::int64_t step_ms, std::int64_t until_ms, std::int64_t from_ms = 0) {
  std::vector<Arrivals> out;
  for (std::int64_t t = from_ms; t < until_ms; t += step_ms) out.push_back({t, 1});
  return out;
}

std::vector<Arrivals> joined(std::vector<Arrivals> a, const std::vector<Arrivals>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ServeHelpers, ChatIsPacedByBurstSteadyRateAndRefillAndToldAtMostOnceASecond) {
  // The pacer allows a burst of 16, refills 8 a second up to 16 and keeps fractions: in the last
  // case 400 ms refills 3.2, passing 3 and keeping 0.2, then 999 ms adds 4.792 and passes 4. A
  // dropped line is told only when at least 1000 ms have passed since the last notice, so 1000 is
  // told and 1999 is not.
  const PacingCase cases[] = {
      {"a burst of 16 passes; the 17th is dropped and told", {{0, 17}}, 16, {0}},
      {"a burst of 40 at once is told once", {{0, 40}}, 16, {0}},
      {"8 a second, evenly, passes every line", every(125, 10'000), 80, {}},
      {"a full burst, then 8 a second, passes every line", joined({{0, 16}}, every(125, 10'000, 125)), 16 + 79, {}},
      // Ten a second from the start: the burst covers the surplus for 7.5 s; by 9.9 s the
      // allowance is 16 + 79.2 lines.
      {"10 a second for 10 s passes the burst and 8 a second", every(100, 10'000), 95, {7600, 8600, 9600}},
      {"emptied, one second refills eight", {{0, 17}, {1000, 9}}, 24, {0, 1000}},
      {"half a second refills four", {{0, 16}, {500, 5}}, 20, {500}},
      {"the refill stops at the burst however long the pause", {{0, 16}, {10'000, 20}}, 32, {10'000}},
      {"dropped lines within a second of a notice are not told",
       {{0, 20}, {400, 20}, {999, 20}, {1000, 20}, {1999, 20}, {2100, 20}},
       16 + 3 + 4 + 1 + 7 + 1,
       {0, 1000, 2100}},
  };
  // pace builds a fresh pacer per call, so no case inherits another's allowance or notice time.
  for (const PacingCase& c : cases) {
    const auto [passed, notices] = pace(c.arrivals);
    EXPECT_EQ(passed, c.passed) << c.why;
    EXPECT_EQ(notices, c.notices_ms) << c.why;
  }
}

}  // namespace chat_pacing_cases

// Each class of character a chat line may not carry, at both ends of its range, and the
// characters right beside those ranges, which stay showable.
TEST(ServeHelpers, ChatLinesHoldingControlsBidiOverridesIsolatesOrSeparatorsAreUnshowable) {
  struct Case {
    const char* why;
    std::string_view text;
    bool refused;
  };
  // The NUL case needs an explicit length because a plain literal would end at the NUL, and the
  // right-to-left case splits its literal because a hex escape swallows every following hex digit,
  // so the "c" would join it.
  const Case cases[] = {
      {"plain", "hello, world", false},
      {"empty", "", false},
      {"C0: NUL", std::string_view("a\0b", 3), true},
      {"C0: BEL", "ring\x07", true},
      {"C0: ESC clearing the screen", "\x1b[2J", true},
      {"C0: CR and LF", "one\r\ntwo", true},
      {"C0: the last, U+001F", "\x1F", true},
      {"DEL", "del\x7F", true},
      {"C1: U+0080", "\xC2\x80", true},
      {"C1: NEL", "nel\xC2\x85", true},
      {"C1: U+009F", "\xC2\x9F", true},
      {"bidi override: U+202A", "\xE2\x80\xAA", true},
      {"bidi override: right-to-left, U+202E",
       "abc\xE2\x80\xAE"
       "cba",
       true},
      {"bidi isolate: U+2066", "\xE2\x81\xA6x", true},
      {"bidi isolate: U+2069", "x\xE2\x81\xA9", true},
      {"line separator U+2028", "\xE2\x80\xA8 line", true},
      {"paragraph separator U+2029", "para\xE2\x80\xA9", true},
      {"no-break space", "nbsp\xC2\xA0", false},
      {"U+2027 just below the separators", "\xE2\x80\xA7", false},
      {"narrow no-break space U+202F just past the overrides", "\xE2\x80\xAF", false},
      {"U+2065 just below the isolates", "\xE2\x81\xA5", false},
      {"U+206A just past the isolates", "\xE2\x81\xAA", false},
      {"right-to-left mark U+200F", "\xE2\x80\x8F", false},
      {"accents, CJK and an emoji", "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80", false},
  };
  // Neighbours just outside each range must stay showable, so an off-by-one in any bound fails a
  // case.
  for (const auto& c : cases) EXPECT_EQ(holds_unshowable_characters(c.text), c.refused) << c.why;
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
