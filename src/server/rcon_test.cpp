/*
 * Unit tests for the console's text and parsing functions, with no socket involved: framing and
 * fixed texts, the auth line, token comparison, word splitting, hex uuids, the status and mods
 * texts, and the allowlist command. The table-driven tests name each case with SCOPED_TRACE, so a
 * failure reports which case broke. The allowlist steps share one list and run in order, so each
 * step sees what the earlier ones left.
 */
#include "server/rcon.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace vossik_server::rcon {
namespace {

using vossik_core::identity::PlayerUuid;

TEST(RconText, FixedTextsHaveTheirWireSizes) {
  EXPECT_EQ(frame(BANNER), "vossik rcon. first line must be: auth <token>\n.\n");
  // The sizes pin the exact wire bytes: any change to the banner or the help text fails here
  // first.
  EXPECT_EQ(frame(BANNER).size(), 48U);
  EXPECT_EQ(HELP.size(), 159U);
  // frame appends a line feed and a "." line, so empty text leaves only "\n.\n".
  EXPECT_EQ(frame(""), "\n.\n");
  EXPECT_EQ(Reply::error("bad token"), (Reply{"error: bad token", false}));
}

TEST(RconAuth, FirstLineIsAuthThenTheTrimmedToken) {
  const std::string token = "0123456789abcdef";
  struct Case {
    const char* why;
    std::string line;  // already trimmed, as the session hands it over
    bool authenticated;
    std::string reply;
  };
  const std::string first = "error: authenticate first: auth <token>";
  const std::string bad = "error: bad token";
  // The word must be exactly lower-case "auth" followed by a space, or the reply asks to
  // authenticate first; the right word with a wrong or empty token gets bad token.
  const std::vector<Case> cases = {
      {"right token", "auth " + token, true, "ok: authenticated"},
      {"several spaces before the token", "auth     " + token, true, "ok: authenticated"},
      {"upper-case word", "AUTH " + token, false, first},
      {"the word alone", "auth", false, first},
      {"word glued to the token", "auth" + token, false, first},
      {"tab after the word", "auth\t" + token, false, first},
      {"another command first", "status", false, first},
      {"last byte differs", "auth 0123456789abcdeX", false, bad},
      {"one byte longer", "auth " + token + "0", false, bad},
      {"one byte shorter", "auth " + token.substr(1), false, bad},
      {"empty token", "auth  ", false, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto outcome = authenticate(c.line, token);
    EXPECT_EQ(outcome.authenticated, c.authenticated);
    EXPECT_EQ(outcome.reply.text, c.reply);
    // The auth reply never closes by itself; the session decides to close from authenticated.
    EXPECT_FALSE(outcome.reply.close);
  }
}

// authenticate drops white space around the token it reads from the line, so a configured token
// with a leading space or trailing tab never equals anything a client can send.
TEST(RconAuth, ATokenWithOuterWhiteSpaceCanNeverMatch) {
  for (const std::string token : {" 0123456789abcdef", "0123456789abcdef\t"}) {
    EXPECT_FALSE(authenticate("auth " + token, token).authenticated) << token;
  }
}

TEST(RconTokenMatch, EqualBytesOnly) {
  EXPECT_TRUE(token_matches("secret-token-123", "secret-token-123"));
  EXPECT_FALSE(token_matches("secret-token-124", "secret-token-123"));
  EXPECT_FALSE(token_matches("Secret-token-123", "secret-token-123"));
  EXPECT_FALSE(token_matches("secret-token-1234", "secret-token-123"));
  // Same length, differing only in a last NUL byte: every byte is compared, and the NUL does not
  // end the comparison.
  EXPECT_FALSE(token_matches(std::string("secret-token-12\0", 16), "secret-token-123"));
}

// Only white space splits words; control bytes, NUL and invalid UTF-8 stay inside their words, and
// empty or all-space lines give no words.
TEST(RconWords, SplitAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    const char* why;
    std::string line;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"single word", "status", {"status"}},
      {"runs of spaces and tabs", "kick  bob \t too   slow", {"kick", "bob", "too", "slow"}},
      {"outer white space", "  help  ", {"help"}},
      {"non-ASCII white space (NEL, NBSP, ideographic space)", "a\u0085b\u00a0c\u3000d", {"a", "b", "c", "d"}},
      {"control characters that are not white space stay in the word", "kick a\x1b[31m b", {"kick", "a\x1b[31m", "b"}},
      {"NUL is not white space", std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}},
      {"invalid UTF-8 stays in the word", "rename \xff\xfe x\xc2", {"rename", "\xff\xfe", "x\xc2"}},
      {"nothing but white space", " \t\u2003 ", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto words = split_words(c.line);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words);
  }
}

TEST(RconHex, ReadsThirtyTwoPairs) {
  const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1eff";
  std::array<std::uint8_t, 32> expected{};
  // Bytes 0 to 30 equal their index; byte 31 is 0xff, from the final "ff" pair.
  for (std::size_t i = 0; i < 31; ++i) expected[i] = static_cast<std::uint8_t>(i);
  expected[31] = 0xff;
  EXPECT_EQ(hex_to_32(lower), expected);

  std::string upper = lower;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(hex_to_32(upper), expected);

  // A pair may be "+" and one digit.
  std::string plus = lower;
  // Pair 1 becomes "+1", which still reads 0x01, so that byte is unchanged.
  plus.replace(2, 2, "+1");
  // The last pair "+F" reads 0x0f, so byte 31 alone changes, from 0xff.
  plus.replace(62, 2, "+F");
  auto with_plus = expected;
  with_plus[31] = 0x0f;
  EXPECT_EQ(hex_to_32(plus), with_plus);
}

TEST(RconHex, RefusesAnythingElse) {
  const std::string good(64, 'a');
  struct Case {
    const char* why;
    std::string text;
  };
  // The two-byte-character case is 64 bytes long, so a length check alone would pass it; each
  // character must be a hex digit.
  const std::vector<Case> cases = {
      {"63 characters", good.substr(1)},
      {"65 characters", good + "a"},
      {"empty", ""},
      {"a letter past f", "g" + good.substr(1)},
      {"a minus sign", "-1" + good.substr(2)},
      {"plus sign second in its pair", "1+" + good.substr(2)},
      {"plus sign alone in its pair", "++" + good.substr(2)},
      {"plus sign straddling two pairs", "a+1" + good.substr(3)},
      {"white space", " a" + good.substr(2)},
      {"a 0x prefix", "0x" + good.substr(2)},
      {"64 bytes ending in two-byte characters",
       std::string(48, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"NUL bytes", std::string(64, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(hex_to_32(c.text), std::nullopt);
  }
}

// All bytes 0x11 except a chosen first byte; status and the allowlist show the first six bytes, so
// 0x0a shows as "0a1111111111".
PlayerUuid uuid_of(std::uint8_t first) {
  PlayerUuid uuid;
  uuid.bytes.fill(0x11);
  uuid.bytes[0] = first;
  return uuid;
}

TEST(RconStatus, CountersThenOneLinePerPlayer) {
  sim::Control control;
  EXPECT_EQ(status_text(control, 16, {}), "tick 0 | players 0/16 | dropped 0 | slowest tick 0us");

  control.tick = 12345;
  control.dropped = 7;
  // The recorded time, 48211, comes back as the slowest tick in microseconds.
  control.note_tick_time(48211);
  const std::vector<std::pair<PlayerUuid, std::string>> players = {{uuid_of(0x0a), "alice"}, {uuid_of(0xbc), "bob"}};
  // The counters fill the first line, then each player follows on a line indented two spaces, with
  // the short uuid in parentheses.
  EXPECT_EQ(status_text(control, 4, players),
            "tick 12345 | players 2/4 | dropped 7 | slowest tick 48211us\n"
            "  alice (0a1111111111)\n"
            "  bob (bc1111111111)");
}

TEST(RconMods, OneLinePerModOrNone) {
  // An empty list gives a fixed line, never empty text.
  EXPECT_EQ(mods_text({}), "no mods loaded");
  const std::vector<vossik_core::proto::ModEntry> mods = {{"base", "1.2.0", {}}, {"extra_trees", "0.1.0-beta", {}}};
  EXPECT_EQ(mods_text(mods), "base 1.2.0\nextra_trees 0.1.0-beta");
}

class RconAllowlist : public ::testing::Test {
 protected:
  Reply run(const std::vector<std::string>& words) {
    // args holds views into words, which stays alive for the whole call.
    const std::vector<std::string_view> args(words.begin(), words.end());
    return allowlist(args, list_);
  }
  sync::RwLock<vossik_core::identity::Allowlist> list_;
  const std::string a_ = uuid_of(0x0a).to_hex();
  const std::string b_ = uuid_of(0xbc).to_hex();
};

TEST_F(RconAllowlist, ListsEditsAndRefusesWithExactTexts) {
  struct Step {
    const char* why;
    std::vector<std::string> args;
    std::string reply;
  };
  // An upper-case copy of b_ checks that add reads either case and keeps a uuid only once.
  const std::string b_upper = "BC" + b_.substr(2);
  // Extra words after an action are ignored, removing an absent uuid still answers ok, and off
  // opens the list without emptying it.
  const std::vector<Step> steps = {
      {"open by default", {}, "allowlist: open (everyone may join)"},
      {"enforced and empty", {"on"}, "ok: allowlist on"},
      {"nobody may join", {"list", "ignored"}, "allowlist: enforced, 0 permitted (nobody may join)"},
      {"add", {"add", b_}, "ok: add bc1111111111"},
      {"add again changes nothing", {"add", b_upper}, "ok: add bc1111111111"},
      {"add another", {"add", a_, "extra"}, "ok: add 0a1111111111"},
      {"listed once each in uuid order", {}, "allowlist: enforced, 2 permitted\n  " + a_ + "\n  " + b_},
      {"remove", {"remove", a_}, "ok: remove 0a1111111111"},
      {"remove an absent uuid", {"remove", a_}, "ok: remove 0a1111111111"},
      {"open again", {"off"}, "ok: allowlist off"},
      {"open whatever the set holds", {"list"}, "allowlist: open (everyone may join)"},
      {"add without a uuid", {"add"}, "error: usage: allowlist add <uuid-hex>"},
      {"remove without a uuid", {"remove"}, "error: usage: allowlist remove <uuid-hex>"},
      {"short uuid", {"add", b_.substr(1)}, "error: that is not a valid 64-character UUID"},
      {"uuid with a plus pair", {"add", "+1" + b_.substr(2)}, "error: that is not a valid 64-character UUID"},
      {"upper-case action", {"ON"}, "error: unknown allowlist action `ON`; try list, on, off, add, or remove"},
      {"action echoed escaped",
       {"o\x1bn"},
       "error: unknown allowlist action `o\\x1bn`; try list, on, off, add, or remove"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    const auto reply = run(s.args);
    EXPECT_EQ(reply.text, s.reply);
    EXPECT_FALSE(reply.close);
  }
  // After the steps the list is open yet still holds b's uuid, since off does not clear the set.
  EXPECT_FALSE(list_.read()->enforced);
  EXPECT_EQ(list_.read()->permitted, (std::set<PlayerUuid>{uuid_of(0xbc)}));
}

TEST(RconStatus, PlayerNamesAreEchoedEscaped) {
  sim::Control control;
  const std::vector<std::pair<PlayerUuid, std::string>> players = {{uuid_of(0x0a), "eve\x1b[2J\nINFO x"}};
  // The escape byte and the line feed in the name come back written out as \x1b and \n, so a name
  // cannot add lines or terminal codes to the status text.
  EXPECT_EQ(status_text(control, 1, players),
            "tick 0 | players 1/1 | dropped 0 | slowest tick 0us\n  eve\\x1b[2J\\nINFO x (0a1111111111)");
}

}  // namespace
}  // namespace vossik_server::rcon
