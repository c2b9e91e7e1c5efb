/*
 * Loads the server's configuration. Config::load reads the file as raw bytes, refuses text that is
 * not UTF-8 and passes it to the TOML reader. It then calls deserialise, which copies each known
 * key into a Config whose members keep their header defaults when the key is absent. Every table
 * is opened with the list of keys it allows, so an unknown key fails at that point. Checks that no
 * type can express run last, in a fixed order: at least one player, a loopback console address,
 * then a long enough non-blank token. Any failure becomes a ConfigError of kind Read, Parse or
 * Invalid.
 */
#include "server/config.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/tomlx.hpp"

namespace vossik_server::config {
namespace {

namespace tomlx = vossik_core::tomlx;

// The two console reasons break their sentence with this run of spaces; operators' tools
// may match the texts whole, so it stays.
constexpr std::string_view kReasonGap = "                          ";
// The test file builds its expected texts from 26 spaces, so this width and that one must stay
// equal.
static_assert(kReasonGap.size() == 26);

// Only ASCII digits pass the loop, so a sign or a blank never reaches from_chars. from_chars into
// a uint16_t then refuses anything above 65535, such as "65536". Leading zeros are accepted, so
// "080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

// An absent key returns `fallback`, which is the member's own default. A value that is not a
// string is a type error. A string that SocketAddr::parse refuses becomes an error placed at the
// value's line and column.
tomlx::Result<SocketAddr> socket_addr(const tomlx::Table& table, std::string_view key, const SocketAddr& fallback) {
  const toml::node* node = table.node(key);
  if (node == nullptr) return fallback;
  const auto* text = node->as_string();
  if (text == nullptr) return std::unexpected(tomlx::invalid_type(*node, "socket address"));
  auto addr = SocketAddr::parse(text->get());
  if (!addr) {
    const auto pos = node->source().begin;
    return std::unexpected(tomlx::Error("invalid socket address syntax", pos.line, pos.column));
  }
  return *addr;
}

// Every VOSSIK_TRY returns the first error at once, so the result is either a whole Config or a
// single error. The fallbacks passed in are read from a fresh Config, so most defaults live only
// in the header.
tomlx::Result<Config> deserialise(const toml::table& document) {
  const auto top = VOSSIK_TRY(
      tomlx::Table::open(document, {"bind_addr", "world_path", "max_players", "seed", "world_options", "operators",
                                    "mods_path", "enabled_mods", "view_distance", "vertical_view_distance", "rcon"}));
  Config config;
  config.bind_addr = VOSSIK_TRY(socket_addr(top, "bind_addr", config.bind_addr));
  config.world_path = VOSSIK_TRY(top.string_or("world_path", "world"));
  config.max_players = VOSSIK_TRY(top.integer_or<std::uint32_t>("max_players", config.max_players));
  config.seed = VOSSIK_TRY(top.optional_integer<std::uint64_t>("seed"));
  config.world_options = VOSSIK_TRY(top.string_map("world_options"));
  config.operators = VOSSIK_TRY(top.strings("operators"));
  // Without the key, mods_path stays nullopt rather than becoming an empty path.
  if (auto mods = VOSSIK_TRY(top.optional_string("mods_path"))) config.mods_path = std::filesystem::path(*mods);
  // Looking for the node first keeps an absent key (nullopt) apart from `enabled_mods = []`
  // (present and empty).
  if (top.node("enabled_mods") != nullptr) config.enabled_mods = VOSSIK_TRY(top.strings("enabled_mods"));
  // The integer must fit the target type, so 256 is refused for this uint8_t field.
  config.view_distance = VOSSIK_TRY(top.integer_or<std::uint8_t>("view_distance", config.view_distance));
  config.vertical_view_distance =
      VOSSIK_TRY(top.integer_or<std::uint8_t>("vertical_view_distance", config.vertical_view_distance));
  // A present `rcon` value that is not a table is a type error naming "struct RconConfig". Inside
  // the table, only `bind_addr` and `token` are allowed.
  if (const toml::node* node = top.node("rcon")) {
    const auto* table = node->as_table();
    if (table == nullptr) return std::unexpected(tomlx::invalid_type(*node, "struct RconConfig"));
    const auto rcon = VOSSIK_TRY(tomlx::Table::open(*table, {"bind_addr", "token"}));
    RconConfig out;
    out.bind_addr = VOSSIK_TRY(socket_addr(rcon, "bind_addr", out.bind_addr));
    // The token has no default, so a `[rcon]` table without one fails here. It is stored
    // untrimmed.
    out.token = VOSSIK_TRY(rcon.string("token"));
    config.rcon = std::move(out);
  }
  return config;
}

}  // namespace

// In the bracketed form, the text between the brackets must parse as IPv6 and a colon must follow
// `]`. For example, "[::1]:0" gives host "::1" and port "0". Any other text is split at its last
// colon, so an unbracketed "::1:80" leaves host "::1", which the digit-and-dot filter refuses.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // Catches a missing `]`, text ending at `]` as in "[::1]", and anything other than `:` right
    // after it.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // Zones and embedded brackets are not accepted.
    if (host.find_first_of("%[]") != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    const auto p = parse_port(port);
    if (!p) return std::nullopt;
    return SocketAddr{asio::ip::address(v6), *p};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  // Four decimal octets only: inet_pton refuses leading zeros and other shorthand.
  if (host.empty() || host.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // A dotted IPv4 host with fewer than four parts, such as "1.2.3", is refused here.
  const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  const auto p = parse_port(port);
  if (!p) return std::nullopt;
  return SocketAddr{asio::ip::address(v4), *p};
}

std::string SocketAddr::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

// For IPv4, only the first byte is compared. For IPv6, the whole address must equal ::1, so :: and
// mapped addresses fail.
bool is_loopback(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

// The reason is left empty. The I/O text becomes the cause, so message() names only the path and
// the detail is found through source().
ConfigError ConfigError::read(std::filesystem::path path, std::string io_error) {
  ConfigError e(Kind::Read, std::move(path), {});
  e.set_cause(std::make_shared<const vossik_core::MessageError>(std::move(io_error)));
  return e;
}

// The reader's or converter's error is kept as the cause, unchanged.
ConfigError ConfigError::parse(std::filesystem::path path, vossik_core::ErrorPtr reader_error) {
  ConfigError e(Kind::Parse, std::move(path), {});
  e.set_cause(std::move(reader_error));
  return e;
}

// An Invalid error has no cause. Its reason is shown inside message() instead.
ConfigError ConfigError::invalid(std::filesystem::path path, std::string reason) {
  return ConfigError(Kind::Invalid, std::move(path), std::move(reason));
}

// Read and Parse return from inside the switch. Only Invalid falls through to the last line, which
// appends the reason.
std::string ConfigError::message() const {
  const std::string shown = vossik_core::text::display_path(path_);
  switch (kind_) {
    case Kind::Read: return fmt::format("could not read config file `{}`", shown);
    case Kind::Parse: return fmt::format("could not parse config file `{}`", shown);
    case Kind::Invalid: break;
  }
  return fmt::format("invalid config in `{}`: {}", shown, reason_);
}

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read straight after the failed open, before any other call can change it.
    const int err = errno;
    return std::unexpected(ConfigError::read(path, std::error_code(err, std::generic_category()).message()));
  }
  std::error_code dir_check;
  // A directory is refused with the EISDIR message. If is_directory itself fails, its error is
  // ignored and reading goes on.
  if (std::filesystem::is_directory(path, dir_check)) {
    return std::unexpected(ConfigError::read(path, std::error_code(EISDIR, std::generic_category()).message()));
  }
  // The whole file is read into memory. bad() then separates a real read failure from reaching end
  // of file.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return std::unexpected(ConfigError::read(path, std::error_code(EIO, std::generic_category()).message()));
  }
  // Bad UTF-8 counts as a Read error, not a Parse error.
  if (!vossik_core::text::is_valid_utf8(text)) {
    return std::unexpected(ConfigError::read(path, "stream did not contain valid UTF-8"));
  }
  auto document = tomlx::parse(text);
  // The reader's error becomes the shared cause of a Parse error.
  if (!document)
    return std::unexpected(ConfigError::parse(path, vossik_core::share_error(std::move(document).error())));
  auto config = deserialise(*document);
  if (!config) return std::unexpected(ConfigError::parse(path, vossik_core::share_error(std::move(config).error())));

  // These checks run only after conversion has succeeded. Their order decides which reason is
  // reported when several apply.
  if (config->max_players == 0) return std::unexpected(ConfigError::invalid(path, "max_players must be at least 1"));
  // Without an `[rcon]` table, none of the console checks apply.
  if (!config->rcon) return std::move(*config);
  const RconConfig& rcon = *config->rcon;
  if (!is_loopback(rcon.bind_addr.ip)) {
    return std::unexpected(ConfigError::invalid(
        path, fmt::format("rcon.bind_addr must be a loopback address, not {}. This protocol has no{}transport "
                          "encryption; tunnel over SSH for remote access.",
                          rcon.bind_addr.to_string(), kReasonGap)));
  }
  // A token made only of white space reports "must not be empty", not the length reason, even when
  // it has twenty or more bytes.
  if (vossik_core::text::trim(rcon.token).empty()) {
    return std::unexpected(ConfigError::invalid(path, "rcon.token must not be empty"));
  }
  // The length is counted in bytes and includes white space. " abcdefghijklmn " has 16 bytes and
  // passes, while a 15-byte token fails.
  if (rcon.token.size() < MIN_TOKEN_BYTES) {
    return std::unexpected(ConfigError::invalid(
        path, fmt::format("rcon.token must be at least {} characters; a short{}token on a port with `stop` and "
                          "`rebind` on it is worth guessing",
                          MIN_TOKEN_BYTES, kReasonGap)));
  }
  return std::move(*config);
}

}  // namespace vossik_server::config
