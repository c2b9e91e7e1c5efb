/*
 * Implements the `server` executable's command line and its three modes. `parse` reads the
 * arguments with CLI11, prints help or version itself, and answers either the options or an exit
 * status. Both help texts are built from the one `OPTIONS` table. `check_mode` and `create_mode`
 * turn a mods check or a new mod into stream output and a status. `run` carries a normal server
 * from configuration to shutdown and reports through the log, with `ServerError` and
 * `log_server_error` carrying and printing why it failed.
 */
#include "server/cli.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

#include "core/log.hpp"
#include "core/text.hpp"
#include "server/checkmods.hpp"
#include "server/config.hpp"
#include "server/handle/server_handle.hpp"
#include "server/handle/settings.hpp"
#include "server/scaffold.hpp"
#include "server/shutdown.hpp"

namespace vossik_server::cli {

namespace {

constexpr std::string_view DESCRIPTION = "Headless Vossik voxel engine server";
constexpr std::string_view USAGE = "Usage: server [OPTIONS]\n";

// One row per option, read by both the short and the long help, so the two list the same options.
struct OptionText {
  std::string_view names;
  std::string_view value;
  std::string_view brief;
  std::string_view more;  // the long help's second paragraph; empty for none
};

// Row order is the order in which both help texts print the options.
constexpr OptionText OPTIONS[] = {
    {"    --config", "path", "Path to the server configuration file (TOML)",
     "Required unless `--check-mods` or `--create-mod` is given."},
    {"    --check-mods", "dir", "Validate a mod directory and exit, without touching a world",
     "Loads, resolves, and runs the registration window in a dry-run sandbox. Exits 0 if every mod is usable "
     "and 1 otherwise, so CI can gate on it."},
    {"    --create-mod", "id", "Start a new mod from the template and exit",
     "Writes `<dir>/<id>/`: the manifest, an init.lua touring the API, a texture, a sound, the editor config, and "
     "the API stubs and AGENTS.md vendored from `api/`. Then checks it the way `--check-mods` would, and exits 0 "
     "only if that check passes."},
    {"    --into", "dir", "Where `--create-mod` puts the new directory. Default: here", ""},
    {"    --name", "NAME", "The new mod's display name. Default: made from the id", ""},
    {"    --license", "spdx", "The SPDX licence identifier the new mod's files carry. Default: MIT", ""},
    {"    --copyright", "holder", "The copyright holder the new mod's headers name. Default: \"<name> authors\"", ""},
    {"-h, --help", "", "Print help (see more with '--help')", ""},
    {"-V, --version", "", "Print version", ""},
};

// Builds an option's left column, for example "  " + "    --config" + " <path>", which is 21
// characters. Flags without a value get no angle brackets.
std::string head(const OptionText& o) {
  std::string s = "  ";
  s += o.names;
  if (!o.value.empty()) {
    s += " <";
    s += o.value;
    s += '>';
  }
  return s;
}

std::string preamble() {
  std::string s(DESCRIPTION);
  s += "\n\n";
  s += USAGE;
  s += "\nOptions:\n";
  return s;
}

void refuse(std::ostream& err, std::string_view what) {
  err << "error: " << what << "\n\n" << USAGE << "\nFor more information, try '--help'.\n";
}

}  // namespace

std::string short_help() {
  std::size_t width = 0;
  for (const auto& o : OPTIONS) width = std::max(width, head(o).size());
  std::string s = preamble();
  for (const auto& o : OPTIONS) {
    std::string h = head(o);
    s += h;
    s.append(width - h.size() + 2, ' ');
    s += o.brief;
    s += '\n';
  }
  return s;
}

std::string long_help() {
  std::string s = preamble();
  bool first = true;
  for (const auto& o : OPTIONS) {
    // A blank line separates options, but none comes before the first.
    if (!first) s += '\n';
    first = false;
    s += head(o);
    // The option's text sits on the line below its head, indented ten spaces.
    s += "\n          ";
    // The help row's brief text speaks of the long help, so the long text prints its own sentence
    // about the short one instead.
    if (o.names.starts_with("-h")) {
      s += "Print help (see a summary with '-h')\n";
      continue;
    }
    s += o.brief;
    // The period is added only before a second paragraph; options without one end on their brief
    // text as written.
    if (!o.more.empty()) {
      s += ".\n\n          ";
      s += o.more;
    }
    s += '\n';
  }
  return s;
}

std::variant<Cli, int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{std::string(DESCRIPTION), "server"};
  // Called with no arguments, this drops CLI11's built-in help flag, so -h and --help are plain
  // flags here and the texts come from short_help and long_help.
  app.set_help_flag();  // the help flags below print this program's own texts
  std::string config;
  std::string check_mods;
  std::string create_mod;
  std::string into;
  std::string name;
  std::string license;
  std::string copyright;
  bool brief_help = false;
  bool full_help = false;
  bool version = false;
  CLI::Option* config_opt = app.add_option("--config", config);
  // The modes exclude one another: check-mods with config, and create-mod with both. The four
  // new-mod options need create-mod. CLI11 refuses any breach of these as a parse error.
  CLI::Option* check_opt = app.add_option("--check-mods", check_mods)->excludes(config_opt);
  CLI::Option* create_opt = app.add_option("--create-mod", create_mod)->excludes(config_opt, check_opt);
  app.add_option("--into", into)->needs(create_opt);
  app.add_option("--name", name)->needs(create_opt);
  app.add_option("--license", license)->needs(create_opt);
  app.add_option("--copyright", copyright)->needs(create_opt);
  app.add_flag("-h", brief_help);
  app.add_flag("--help", full_help);
  app.add_flag("-V,--version", version);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    refuse(err, e.what());
    return STATUS_USAGE;
  }
  // Help is answered before version and before the mode check, so -h works alone. --help wins when
  // both help flags are given.
  if (full_help || brief_help) {
    out << (full_help ? long_help() : short_help());
    return STATUS_OK;
  }
  if (version) {
    out << "server " << VERSION << '\n';
    return STATUS_OK;
  }
  Cli cli;
  // Presence is read from count rather than from the string, so an option given an empty value
  // still counts as given.
  if (app.count("--check-mods") > 0) cli.check_mods = std::filesystem::path(check_mods);
  if (app.count("--config") > 0) cli.config = std::filesystem::path(config);
  if (app.count("--create-mod") > 0) cli.create_mod = create_mod;
  if (app.count("--into") > 0) cli.into = std::filesystem::path(into);
  if (app.count("--name") > 0) cli.name = name;
  if (app.count("--license") > 0) cli.license = license;
  if (app.count("--copyright") > 0) cli.copyright = copyright;
  // Checked here, after help and version, so those work without --config. A line with no mode at
  // all is refused, naming --config.
  if (!cli.config && !cli.check_mods && !cli.create_mod) {
    refuse(err, "the following required arguments were not provided:\n  --config <path>");
    return STATUS_USAGE;
  }
  return cli;
}

int check_mode(const std::filesystem::path& dir, std::ostream& out, std::ostream& err) {
  auto report = checkmods::check(dir);
  // When nothing could be examined, the heading, the reason and FAILED all go to err, and out
  // stays empty.
  if (!report) {
    err << "checking mods in `" << dir.string() << "`\n  " << report.error() << "\nFAILED\n";
    return STATUS_FAILURE;
  }
  // report_and_code answers true on failure, so true maps to status 1.
  return checkmods::report_and_code(dir, *report, out, err) ? STATUS_FAILURE : STATUS_OK;
}

int create_mode(const Cli& options, std::ostream& out, std::ostream& err) {
  const scaffold::NewMod new_mod =
      scaffold::NewMod::with_defaults(*options.create_mod, options.name, options.license, options.copyright);
  // Without --into, the mod is written under the current directory.
  auto created = scaffold::create(new_mod, options.into.value_or(std::filesystem::path(".")));
  // An invalid id or name is refused here, giving a heading line and a reason line on err and
  // status 1.
  if (!created) {
    err << "cannot create the mod `" << *options.create_mod << "`\n  " << created.error().message() << '\n';
    return STATUS_FAILURE;
  }
  out << "created `" << vossik_core::text::display_path(*created) << "`\n";
  // Flushing puts the created line out before the check of the new mod starts.
  out.flush();
  auto report = scaffold::check_alone(*created);
  if (!report) {
    err << "checking the new mod\n  " << report.error() << '\n';
    return STATUS_FAILURE;
  }
  // Each failure becomes one "FAILED {name}: {reason}" line on err.
  if (!report->passed()) {
    for (const auto& [name, reason] : report->failed) err << "FAILED " << name << ": " << reason << '\n';
    return STATUS_FAILURE;
  }
  // Block ids are joined with ", " into the single success line.
  std::string blocks;
  for (const std::string& block : report->blocks) {
    if (!blocks.empty()) blocks += ", ";
    blocks += block;
  }
  out << "checked: it loads and registers " << blocks
      << "\nPut it in the server's mods directory and read its README.md.\n";
  return STATUS_OK;
}

std::string ServerError::message() const {
  // An unclean stop wraps no error, so it always gets the fixed text; otherwise the wrapped
  // error's message is used unchanged.
  if (kind_ == Kind::UncleanStop || !wrapped_)
    return "the server did not shut down cleanly; the last save may be incomplete";
  return wrapped_->message();
}

// Answers the wrapped error's cause rather than the wrapped error itself, because message()
// already shows the wrapped one. The logged chain thus matches the wrapped error's own chain.
const vossik_core::Error* ServerError::source() const { return wrapped_ ? wrapped_->source() : nullptr; }

std::expected<void, ServerError> run(const std::filesystem::path& config_path) {
  namespace log = vossik_core::log;
  // The handler goes in before anything is said or read: a signal during the start stops it
  // before the world is opened for play, wherever the start is, with nothing of the world run;
  // a second one ends the process at once. A signal sent as soon as the server says it waits
  // for one stops it cleanly, not unsaved.
  shutdown::Signal signal = shutdown::listen();
  // The start-phase stop flag goes to ServerHandle::start, so a signal during start-up can end the
  // start.
  const vossik_core::StopFlag stop = signal.during_start();
  auto config = config::Config::load(config_path);
  if (!config) return std::unexpected(ServerError::config(vossik_core::share_error(std::move(config.error()))));
  log::info("server", "vossik server starting",
            {{"version", VERSION},
             {"config", vossik_core::text::display_path(config_path)},
             {"bind_addr", config->bind_addr.to_string()},
             {"world_path", vossik_core::text::display_path(config->world_path)},
             {"max_players", config->max_players}});

  auto handle = [&] {
    const handle::Settings settings = handle::Settings::from_config(*config);
    return handle::ServerHandle::start(settings, stop);
  }();
  // A start stopped by a signal is not a failure: its message is logged and the run ends as
  // success.
  if (!handle && handle.error().kind() == handle::StartError::Kind::Stopped) {
    log::info("server", handle.error().message());
    return {};
  }
  if (!handle) return std::unexpected(ServerError::start(vossik_core::share_error(std::move(handle.error()))));
  log::info("server", "server running — waiting for shutdown signal (ctrl-c or SIGTERM)",
            {{"local_addr", handle->local_addr.to_string()}, {"tick_rate_hz", TICK_RATE_HZ}});
  signal.wait();
  log::info("server", "shutting down",
            {{"ticks", handle->control->tick.load()}, {"dropped", handle->control->dropped.load()}});
  // stop answering false is reported as an unclean stop, which carries no cause.
  if (!handle::ServerHandle::stop(std::move(*handle))) return std::unexpected(ServerError::unclean_stop());
  log::info("server", "world flushed and closed");
  return {};
}

void log_server_error(const vossik_core::Error& error) {
  vossik_core::log::error("server", error.message());
  // Follows source() until null, logging one event per cause after the message itself.
  for (const vossik_core::Error* cause = error.source(); cause != nullptr; cause = cause->source())
    vossik_core::log::error("server", "  caused by: " + cause->message());
}

}  // namespace vossik_server::cli
