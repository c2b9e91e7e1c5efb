// The command line of the `server` executable and what its modes report: the parsed options,
// the help and version texts, the mods-check mode, and the error a server run ends with.
// Everything here writes to the streams it is given, so the executable's behaviour can be
// checked without starting a process.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace vossik_server::cli {

inline constexpr std::string_view VERSION = "0.4.2";
// The simulation's fixed rate, as the "server running" line states it.
inline constexpr unsigned TICK_RATE_HZ = 20;

// Exit statuses.
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILURE = 1;
inline constexpr int STATUS_USAGE = 2;

// The parsed command line. `config` is present whenever `check_mods` and `create_mod` are
// absent; the four options of a new mod come only with `create_mod`.
struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> check_mods;
  std::optional<std::string> create_mod;
  std::optional<std::filesystem::path> into;
  std::optional<std::string> name;
  std::optional<std::string> license;
  std::optional<std::string> copyright;
};

// Parses the arguments (argv[0] is the program). Answers the options to act on, or the exit
// status when parsing already ended the run: help or version printed on `out` (0), or a
// refused command line, its error and usage printed on `err` (2).
[[nodiscard]] std::variant<Cli, int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The help texts: `-h` prints the short one, `--help` the long one.
[[nodiscard]] std::string short_help();
[[nodiscard]] std::string long_help();

// The mods-check mode over `dir`: the report (or why no check could run) on the two
// streams; answers the exit status.
[[nodiscard]] int check_mode(const std::filesystem::path& dir, std::ostream& out, std::ostream& err);

// The create mode: writes the new mod `options.create_mod` from the template into `--into`
// (else the current directory) and checks it alone; what came of it on the two streams.
// Answers 0 only when the new mod passes its check.
[[nodiscard]] int create_mode(const Cli& options, std::ostream& out, std::ostream& err);

// Why a server run failed. A configuration or start-up failure shows the wrapped error
// itself: its message and its causes, nothing added.
class ServerError final : public vossik_core::Error {
 public:
  enum class Kind { Config, Start, UncleanStop };

  static ServerError config(vossik_core::ErrorPtr error) { return {Kind::Config, std::move(error)}; }
  static ServerError start(vossik_core::ErrorPtr error) { return {Kind::Start, std::move(error)}; }
  static ServerError unclean_stop() { return {Kind::UncleanStop, nullptr}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] const vossik_core::Error* source() const override;

 private:
  ServerError(Kind kind, vossik_core::ErrorPtr wrapped) : kind_(kind), wrapped_(std::move(wrapped)) {}
  Kind kind_;
  vossik_core::ErrorPtr wrapped_;
};

// The server mode: loads the configuration at `config_path`, starts the server, waits for
// SIGINT, SIGTERM or SIGHUP and stops it. Answers once the server has stopped or could not
// start; everything it reports goes to the log.
[[nodiscard]] std::expected<void, ServerError> run(const std::filesystem::path& config_path);

// Logs `error` at ERROR, target "server": its message, then "  caused by: {}" for each cause,
// one event per line.
void log_server_error(const vossik_core::Error& error);

}  // namespace vossik_server::cli
