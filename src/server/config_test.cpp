/*
 * Tests Config::load by writing TOML text to a temporary file and loading it. SocketAddr::parse
 * and is_loopback are tested directly. Every refusal runs through one parameterised test: each
 * case gives the expected kind and either the whole reason (Invalid) or a piece of the cause's
 * message (Read, Parse). The console reasons are rebuilt from kGap, so they must match the
 * server's texts byte for byte.
 */
#include "server/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/test_support/temp_dir.hpp"

namespace vossik_server::config {
namespace {

using vossik_core::test_support::TempDir;

// Mirrors the server's 26-space gap. The reasons below are compared whole, so the two widths must
// stay equal.
const std::string kGap(26, ' ');

// The path is kept as text so expected messages can be built with it.
struct Outcome {
  std::expected<Config, ConfigError> result;
  std::string path;
};

// Each call writes the file as "server.toml" inside `dir` and loads that exact path.
Outcome load_text(const TempDir& dir, std::string_view text) {
  const auto path = dir.write("server.toml", text);
  return {Config::load(path), path.string()};
}

// Returns an empty string when there is no cause, so the search for an expected piece fails
// instead of crashing.
std::string cause_of(const ConfigError& e) { return e.source() != nullptr ? e.source()->message() : ""; }

// An empty document must yield every default from the header, including absent seed, mods_path,
// enabled_mods and rcon.
TEST(ConfigLoad, EmptyFileGivesEveryDefault) {
  TempDir dir;
  auto [result, path] = load_text(dir, "");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const Config& c = *result;
  EXPECT_EQ(c.bind_addr.to_string(), "0.0.0.0:47811");
  EXPECT_EQ(c.world_path, std::filesystem::path("world"));
  EXPECT_EQ(c.max_players, 16u);
  EXPECT_FALSE(c.seed.has_value());
  EXPECT_TRUE(c.world_options.empty());
  EXPECT_TRUE(c.operators.empty());
  EXPECT_FALSE(c.mods_path.has_value());
  EXPECT_FALSE(c.enabled_mods.has_value());
  EXPECT_EQ(c.view_distance, 8);
  EXPECT_EQ(c.vertical_view_distance, 12);
  EXPECT_FALSE(c.rcon.has_value());
}

// Every key gets a non-default value, and several sit at the edge of their type: 4294967295 is the
// u32 maximum, 255 is the u8 maximum, and 0 is accepted for the vertical distance. Only
// max_players has a lower bound.
TEST(ConfigLoad, EveryKeyIsRead) {
  TempDir dir;
  auto [result, path] = load_text(dir, R"(
bind_addr = "[::]:5000"
world_path = "worlds/a"
max_players = 4294967295
seed = 42
operators = ["ab", "cd"]
mods_path = "mods"
enabled_mods = []
view_distance = 255
vertical_view_distance = 0
[world_options]
"z:b" = "2"
"a:x" = "1"
[rcon]
token = " abcdefghijklmn "
)");
  // display_chain prints the error together with its causes, so a failure shows the reader's
  // position.
  ASSERT_TRUE(result.has_value()) << vossik_core::display_chain(result.error());
  const Config& c = *result;
  EXPECT_EQ(c.bind_addr.to_string(), "[::]:5000");
  EXPECT_EQ(c.world_path, std::filesystem::path("worlds/a"));
  EXPECT_EQ(c.max_players, 4294967295u);
  EXPECT_EQ(c.seed, 42u);
  EXPECT_EQ(c.operators, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(c.mods_path, std::filesystem::path("mods"));
  // Present and empty is not the same as absent.
  ASSERT_TRUE(c.enabled_mods.has_value());
  EXPECT_TRUE(c.enabled_mods->empty());
  EXPECT_EQ(c.view_distance, 255);
  EXPECT_EQ(c.vertical_view_distance, 0);
  // world_options is an ordered map, so "a:x" comes first although it is written second.
  ASSERT_EQ(c.world_options.size(), 2u);
  EXPECT_EQ(c.world_options.begin()->first, "a:x");
  ASSERT_TRUE(c.rcon.has_value());
  EXPECT_EQ(c.rcon->bind_addr.to_string(), "127.0.0.1:47812");
  // 14 letters and a space each side: 16 bytes, kept as written.
  EXPECT_EQ(c.rcon->token, " abcdefghijklmn ");
}

// `name` becomes the suffix of each generated test name.
struct RefusalCase {
  const char* name;
  std::string text;
  ConfigError::Kind kind;
  // For Invalid, the whole reason; otherwise a piece of the cause.
  std::string expected;
};

class ConfigRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The kind is checked first. Each kind then has its own message format, and only Invalid must have
// no cause.
TEST_P(ConfigRefusal, IsReportedWithItsReason) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  auto [result, path] = load_text(dir, c.text);
  ASSERT_FALSE(result.has_value());
  const ConfigError& e = result.error();
  EXPECT_EQ(e.kind(), c.kind);
  switch (c.kind) {
    case ConfigError::Kind::Invalid:
      EXPECT_EQ(e.reason(), c.expected);
      // The reason must appear whole, after the path.
      EXPECT_EQ(e.message(), "invalid config in `" + path + "`: " + c.expected);
      EXPECT_EQ(e.source(), nullptr);
      break;
    case ConfigError::Kind::Parse:
      EXPECT_EQ(e.message(), "could not parse config file `" + path + "`");
      // The cause text comes from the reader or converter, so only a piece of it is matched.
      EXPECT_NE(cause_of(e).find(c.expected), std::string::npos) << cause_of(e);
      break;
    case ConfigError::Kind::Read:
      EXPECT_EQ(e.message(), "could not read config file `" + path + "`");
      EXPECT_NE(cause_of(e).find(c.expected), std::string::npos) << cause_of(e);
      break;
  }
}

// The `{}` stays in the text so that loopback_reason can put in the shown address, just as
// fmt::format does in load.
const std::string kLoopback = "rcon.bind_addr must be a loopback address, not {}. This protocol has no" + kGap +
                              "transport encryption; tunnel over SSH for remote access.";
std::string loopback_reason(std::string_view addr) {
  std::string out = kLoopback;
  // Only the first `{}` is replaced. Like the server's text, this one has exactly one.
  out.replace(out.find("{}"), 2, addr);
  return out;
}
// The number written here must equal MIN_TOKEN_BYTES.
const std::string kShortToken = "rcon.token must be at least 16 characters; a short" + kGap +
                                "token on a port with `stop` and `rebind` on it is worth guessing";
// Sixteen ASCII characters, the shortest token that is accepted.
const std::string kGoodToken = "token = \"0123456789abcdef\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRefusal,
    ::testing::Values(
        RefusalCase{"NotUtf8", "world_path = \"\xff\"\n", ConfigError::Kind::Read, "valid UTF-8"},
        RefusalCase{"Syntax", "max_players = = 3\n", ConfigError::Kind::Parse, "line 1"},
        RefusalCase{"ZeroPlayers", "max_players = 0\n", ConfigError::Kind::Invalid, "max_players must be at least 1"},
        RefusalCase{"NegativePlayers", "max_players = -1\n", ConfigError::Kind::Parse, "integer `-1`, expected u32"},
        RefusalCase{"TooManyPlayers", "max_players = 4294967296\n", ConfigError::Kind::Parse, "expected u32"},
        RefusalCase{"ViewDistanceTooLarge", "view_distance = 256\n", ConfigError::Kind::Parse, "expected u8"},
        RefusalCase{"NegativeSeed", "seed = -5\n", ConfigError::Kind::Parse, "expected u64"},
        RefusalCase{"MisspeltTopKey", "max_player = 3\n", ConfigError::Kind::Parse,
                    "unknown field `max_player`, expected one of `bind_addr`, `world_path`, `max_players`, `seed`, "
                    "`world_options`, `operators`, `mods_path`, `enabled_mods`, `view_distance`, "
                    "`vertical_view_distance`, `rcon` at line 1, column 1"},
        RefusalCase{"MisspeltRconKey", "[rcon]\n" + kGoodToken + "tokens = \"x\"\n", ConfigError::Kind::Parse,
                    "unknown field `tokens`, expected `bind_addr` or `token`"},
        RefusalCase{"RconNotATable", "rcon = 5\n", ConfigError::Kind::Parse,
                    "invalid type: integer `5`, expected struct RconConfig"},
        RefusalCase{"NoToken", "[rcon]\nbind_addr = \"127.0.0.1:1\"\n", ConfigError::Kind::Parse,
                    "missing field `token`"},
        RefusalCase{"WrongTypeWorldPath", "world_path = 3\n", ConfigError::Kind::Parse, "invalid type: integer `3`"},
        RefusalCase{"BadAddress", "bind_addr = \"localhost:80\"\n", ConfigError::Kind::Parse,
                    "invalid socket address syntax"},
        RefusalCase{"PortOutOfRange", "bind_addr = \"1.2.3.4:65536\"\n", ConfigError::Kind::Parse,
                    "invalid socket address syntax"},
        RefusalCase{"WildcardConsole", "[rcon]\n" + kGoodToken + "bind_addr = \"0.0.0.0:47812\"\n",
                    ConfigError::Kind::Invalid, loopback_reason("0.0.0.0:47812")},
        RefusalCase{"LanConsole", "[rcon]\n" + kGoodToken + "bind_addr = \"192.168.1.2:47812\"\n",
                    ConfigError::Kind::Invalid, loopback_reason("192.168.1.2:47812")},
        RefusalCase{"MappedLoopbackConsole", "[rcon]\n" + kGoodToken + "bind_addr = \"[::ffff:127.0.0.1]:47812\"\n",
                    ConfigError::Kind::Invalid, loopback_reason("[::ffff:127.0.0.1]:47812")},
        RefusalCase{"V6Console", "[rcon]\n" + kGoodToken + "bind_addr = \"[::2]:47812\"\n", ConfigError::Kind::Invalid,
                    loopback_reason("[::2]:47812")},
        RefusalCase{"BlankToken", "[rcon]\ntoken = \"                    \"\n", ConfigError::Kind::Invalid,
                    "rcon.token must not be empty"},
        RefusalCase{"FifteenByteToken", "[rcon]\ntoken = \"0123456789abcde\"\n", ConfigError::Kind::Invalid,
                    kShortToken},
        // The checks run in order: players first, then the address, then the token.
        RefusalCase{"PlayersBeforeConsole", "max_players = 0\n[rcon]\ntoken = \"x\"\nbind_addr = \"0.0.0.0:1\"\n",
                    ConfigError::Kind::Invalid, "max_players must be at least 1"},
        RefusalCase{"AddressBeforeToken", "[rcon]\ntoken = \"x\"\nbind_addr = \"0.0.0.0:1\"\n",
                    ConfigError::Kind::Invalid, loopback_reason("0.0.0.0:1")}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// A file that does not exist is a Read error whose cause carries the system's message.
TEST(ConfigLoad, MissingFileIsAReadError) {
  TempDir dir;
  const auto path = dir.path() / "absent.toml";
  auto result = Config::load(path);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::Read);
  EXPECT_EQ(result.error().message(), "could not read config file `" + path.string() + "`");
  EXPECT_NE(result.error().source(), nullptr);
}

TEST(ConfigLoad, AcceptedConsoleSettings) {
  struct Case {
    std::string rcon;
    std::string addr;
    std::string token;
  };
  const Case cases[] = {
      {kGoodToken, "127.0.0.1:47812", "0123456789abcdef"},
      {kGoodToken + "bind_addr = \"127.5.6.7:9000\"\n", "127.5.6.7:9000", "0123456789abcdef"},
      {kGoodToken + "bind_addr = \"[::1]:9000\"\n", "[::1]:9000", "0123456789abcdef"},
      // Fourteen letters with a space each side: 16 bytes as written, kept as written.
      {"token = \" abcdefghijklmn \"\n", "127.0.0.1:47812", " abcdefghijklmn "},
      // Eight two-byte letters are 16 bytes: the length is counted in bytes.
      {"token = \"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"\n", "127.0.0.1:47812",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  // A fresh directory for each case, so no file is left over from the case before.
  for (const Case& c : cases) {
    TempDir dir;
    auto [result, path] = load_text(dir, "[rcon]\n" + c.rcon);
    ASSERT_TRUE(result.has_value()) << c.rcon << ": " << vossik_core::display_chain(result.error());
    ASSERT_TRUE(result->rcon.has_value());
    EXPECT_EQ(result->rcon->bind_addr.to_string(), c.addr);
    EXPECT_EQ(result->rcon->token, c.token);
  }
}

// A case with a null `shown` must be refused. The others must round-trip to `shown`, which also
// shows leading zeros dropped from the port.
TEST(SocketAddrParse, AcceptsOnlyTheUsualNotations) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  const Case cases[] = {
      {"0.0.0.0:47811", "0.0.0.0:47811"},
      {"[::1]:0", "[::1]:0"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"1.2.3.4:080", "1.2.3.4:80"},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"1.2.3:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]:", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"example.com:80", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto addr = SocketAddr::parse(c.text);
    if (c.shown == nullptr) {
      EXPECT_FALSE(addr.has_value()) << c.text;
    } else {
      ASSERT_TRUE(addr.has_value()) << c.text;
      EXPECT_EQ(addr->to_string(), c.shown);
    }
  }
}

TEST(SocketAddrParse, LoopbackIsIpv4Slash8OrExactlyV6One) {
  EXPECT_TRUE(is_loopback(asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(is_loopback(asio::ip::make_address("127.255.0.9")));
  EXPECT_TRUE(is_loopback(asio::ip::make_address("::1")));
  EXPECT_FALSE(is_loopback(asio::ip::make_address("128.0.0.1")));
  EXPECT_FALSE(is_loopback(asio::ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback(asio::ip::make_address("::")));
}

}  // namespace
}  // namespace vossik_server::config
