#include "server/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace vossik_server::cli {
namespace {

struct Parsed {
  std::variant<Cli, int> result;
  std::string out;
  std::string err;
};

Parsed parse_line(std::vector<const char*> args) {
  args.insert(args.begin(), "server");
  std::ostringstream out;
  std::ostringstream err;
  auto result = parse(static_cast<int>(args.size()), args.data(), out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(CommandLine, RefusedLinesExitTwoWithTheErrorAndUsageOnStandardError) {
  const std::vector<std::vector<const char*>> refused = {
      {},
      {"--check-mods", "mods", "--config", "server.toml"},
      {"--config"},
      {"--check-mods"},
      {"--bogus"},
      {"--create-mod", "x"},
      {"--into", "x"},
      {"--name", "n", "--config", "c"},
      {"--license", "MIT", "--config", "c"},
      {"--copyright", "me", "--config", "c"},
      {"--config", "c", "stray"},
  };
  for (const auto& args : refused) {
    Parsed r = parse_line(args);
    std::string line;
    for (const char* a : args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    ASSERT_TRUE(std::holds_alternative<int>(r.result));
    EXPECT_EQ(std::get<int>(r.result), STATUS_USAGE);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("Usage: server [OPTIONS]\n"), std::string::npos) << r.err;
  }
  EXPECT_NE(parse_line({}).err.find("--config <path>"), std::string::npos);
}

TEST(CommandLine, VersionAndHelpsPrintOnStandardOutputAndExitZero) {
  struct Case {
    const char* flag;
    std::string expected;
  };
  const Case cases[] = {
      {"-V", "server 0.4.2\n"},
      {"--version", "server 0.4.2\n"},
      {"-h", short_help()},
      {"--help", long_help()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // A configuration that does not exist is never read.
    Parsed r = parse_line({c.flag, "--config", "/nonexistent/server.toml"});
    ASSERT_TRUE(std::holds_alternative<int>(r.result));
    EXPECT_EQ(std::get<int>(r.result), STATUS_OK);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, ShortHelpHasOneLinePerOptionAndLongHelpTwoParagraphs) {
  const std::string brief = short_help();
  EXPECT_NE(brief.find("Headless Vossik voxel engine server\n"), std::string::npos);
  EXPECT_NE(brief.find("      --config <path>     Path to the server configuration file (TOML)\n"), std::string::npos)
      << brief;
  EXPECT_NE(brief.find("      --check-mods <dir>  Validate a mod directory and exit, without touching a world\n"),
            std::string::npos)
      << brief;
  EXPECT_EQ(brief.find("Required unless"), std::string::npos);

  const std::string full = long_help();
  EXPECT_NE(full.find("      --config <path>\n"
                      "          Path to the server configuration file (TOML).\n"
                      "\n"
                      "          Required unless `--check-mods` is given.\n"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("      --check-mods <dir>\n"
                      "          Validate a mod directory and exit, without touching a world.\n"
                      "\n"
                      "          Loads, resolves, and runs the registration window in a dry-run sandbox. Exits 0 if "
                      "every mod is usable and 1 otherwise, so CI can gate on it.\n"),
            std::string::npos)
      << full;
  for (const char* gone : {"--create-mod", "--into", "--name", "--license", "--copyright"}) {
    EXPECT_EQ(brief.find(gone), std::string::npos) << gone;
    EXPECT_EQ(full.find(gone), std::string::npos) << gone;
  }
}

TEST(CommandLine, TheModeOptionsArriveAsTyped) {
  Parsed config = parse_line({"--config", "dir/server.toml"});
  ASSERT_TRUE(std::holds_alternative<Cli>(config.result)) << config.err;
  EXPECT_EQ(std::get<Cli>(config.result).config, std::filesystem::path("dir/server.toml"));
  EXPECT_FALSE(std::get<Cli>(config.result).check_mods);

  Parsed check = parse_line({"--check-mods=examples/mods"});
  ASSERT_TRUE(std::holds_alternative<Cli>(check.result)) << check.err;
  EXPECT_EQ(std::get<Cli>(check.result).check_mods, std::filesystem::path("examples/mods"));
  EXPECT_FALSE(std::get<Cli>(check.result).config);
}

TEST(CheckMode, ADirectoryThatCannotBeCheckedGivesThreeLinesAndOne) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(check_mode("/nonexistent/mods", out, err), STATUS_FAILURE);
  EXPECT_EQ(out.str(), "");
  const std::string text = err.str();
  EXPECT_TRUE(text.starts_with("checking mods in `/nonexistent/mods`\n  ")) << text;
  EXPECT_TRUE(text.ends_with("\nFAILED\n")) << text;
}

TEST(CheckMode, TheBundledExampleModsPass) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(check_mode(std::filesystem::path(VOSSIK_SOURCE_DIR) / "examples" / "mods", out, err), STATUS_OK)
      << out.str() << err.str();
  EXPECT_EQ(err.str(), "");
}

std::vector<std::string>* captured = nullptr;

TEST(ServerErrorReport, OneErrorLinePerCauseWithTheWrappedMessageFirst) {
  std::vector<std::string> lines;
  captured = &lines;
  vossik_core::log::set_capture([](vossik_core::log::Level level, const std::string& line) {
    if (level == vossik_core::log::Level::Error) captured->push_back(line);
  });
  auto io = std::make_shared<const vossik_core::MessageError>("No such file or directory (os error 2)");
  auto outer = std::make_shared<const vossik_core::MessageError>("could not read `server.toml`", io);
  log_server_error(ServerError::config(outer));
  log_server_error(ServerError::unclean_stop());
  vossik_core::log::set_capture(nullptr);
  captured = nullptr;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("server: could not read `server.toml`"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("server:   caused by: No such file or directory (os error 2)"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("the server did not shut down cleanly; the last save may be incomplete"), std::string::npos);
}

}  // namespace
}  // namespace vossik_server::cli
