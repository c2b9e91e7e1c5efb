// The server's configuration file: one strict TOML document read once at start. Every key
// has a default except the console token, a key no table declares is refused, and the
// console may only listen on a loopback address.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/error.hpp"

namespace vossik_server::config {

// An IP address and a port, written "a.b.c.d:port" or "[v6]:port".
struct SocketAddr {
  asio::ip::address ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port"; anything else (a host name, a zone, a missing or
  // out-of-range port) is none.
  static std::optional<SocketAddr> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] asio::ip::udp::endpoint udp() const { return {ip, port}; }
  [[nodiscard]] asio::ip::tcp::endpoint tcp() const { return {ip, port}; }

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// Whether the console may listen on `ip`: any IPv4 address in 127.0.0.0/8, or exactly ::1
// (an IPv4-mapped IPv6 address is not loopback here).
[[nodiscard]] bool is_loopback(const asio::ip::address& ip);

inline constexpr std::size_t MIN_TOKEN_BYTES = 16;

struct RconConfig {
  SocketAddr bind_addr{asio::ip::make_address_v4("127.0.0.1"), 47812};
  // Kept exactly as written, surrounding white space included.
  std::string token;
};

struct Config {
  SocketAddr bind_addr{asio::ip::make_address_v4("0.0.0.0"), 47811};
  std::filesystem::path world_path = "world";
  std::uint32_t max_players = 16;
  std::optional<std::uint64_t> seed;
  std::map<std::string, std::string> world_options;
  std::vector<std::string> operators;
  std::optional<std::filesystem::path> mods_path;
  // An absent key and an empty array are different choices.
  std::optional<std::vector<std::string>> enabled_mods;
  std::uint8_t view_distance = 8;
  std::uint8_t vertical_view_distance = 12;
  std::optional<RconConfig> rcon;

  // Reads, parses and checks the file; nothing else happens (no logging, no writes).
  static std::expected<Config, class ConfigError> load(const std::filesystem::path& path);
};

class ConfigError final : public vossik_core::ErrorWithSource {
 public:
  enum class Kind { Read, Parse, Invalid };

  static ConfigError read(std::filesystem::path path, std::string io_error);
  static ConfigError parse(std::filesystem::path path, vossik_core::ErrorPtr reader_error);
  static ConfigError invalid(std::filesystem::path path, std::string reason);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The reason of an `Invalid` error; empty for the others.
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] std::string message() const override;

 private:
  ConfigError(Kind kind, std::filesystem::path path, std::string reason)
      : kind_(kind), path_(std::move(path)), reason_(std::move(reason)) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string reason_;
};

}  // namespace vossik_server::config
