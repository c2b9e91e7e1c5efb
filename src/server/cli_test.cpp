/*
 * Tests the command line through `parse` with string streams, checking both the answer and which
 * stream got text. It also checks the help texts against exact lines, and the check and create
 * modes on paths that cannot work or on the bundled examples. Finally, it checks the logging of a
 * server error through the log capture. `parse_line` supplies the program name and gathers the
 * result together with both outputs.
 */
#include "server/cli.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/test_paths.hpp"

namespace vossik_server::cli {
namespace {

struct Parsed {
  std::variant<Cli, int> result;
  std::string out;
  std::string err;
};

// Prepends "server" as argv[0], since parse treats the first argument as the program.
Parsed parse_line(std::vector<const char*> args) {
  args.insert(args.begin(), "server");
  std::ostringstream out;
  std::ostringstream err;
  auto result = parse(static_cast<int>(args.size()), args.data(), out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(CommandLine, RefusedLinesExitTwoWithTheErrorAndUsageOnStandardError) {
  // Covers the refusal paths: no mode, modes excluding one another, options missing their value,
  // an unknown option, new-mod options without create-mod or beside another mode, and a stray
  // positional argument.
  const std::vector<std::vector<const char*>> refused = {
      {},
      {"--check-mods", "mods", "--config", "server.toml"},
      {"--config"},
      {"--check-mods"},
      {"--bogus"},
      {"--create-mod", "a", "--check-mods", "mods"},
      {"--create-mod", "a", "--config", "c"},
      {"--create-mod"},
      {"--into", "x"},
      {"--name", "n", "--config", "c"},
      {"--license", "MIT", "--config", "c"},
      {"--copyright", "me", "--check-mods", "mods"},
      {"--config", "c", "stray"},
  };
  for (const auto& args : refused) {
    // Each refused line must answer status 2, with nothing on out and an error plus usage on err.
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
  // The empty line's error names the missing --config option with its value.
  EXPECT_NE(parse_line({}).err.find("--config <path>"), std::string::npos);
}

TEST(CommandLine, VersionAndHelpsPrintOnStandardOutputAndExitZero) {
  struct Case {
    const char* flag;
    std::string expected;
  };
  // The help cases compare against the functions' own output, so this test checks only which
  // stream gets the text and the status; the content is checked in the next test.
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
  // The spacing follows the padding to the widest head: seven spaces after "--config <path>", four
  // after "--check-mods <dir>".
  EXPECT_NE(brief.find("      --config <path>       Path to the server configuration file (TOML)\n"), std::string::npos)
      << brief;
  EXPECT_NE(brief.find("      --check-mods <dir>    Validate a mod directory and exit, without touching a world\n"),
            std::string::npos)
      << brief;
  // Second paragraphs belong to the long help only.
  EXPECT_EQ(brief.find("Required unless"), std::string::npos);

  const std::string full = long_help();
  EXPECT_NE(full.find("      --config <path>\n"
                      "          Path to the server configuration file (TOML).\n"
                      "\n"
                      "          Required unless `--check-mods` or `--create-mod` is given.\n"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("      --check-mods <dir>\n"
                      "          Validate a mod directory and exit, without touching a world.\n"
                      "\n"
                      "          Loads, resolves, and runs the registration window in a dry-run sandbox. Exits 0 if "
                      "every mod is usable and 1 otherwise, so CI can gate on it.\n"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("      --create-mod <id>\n"
                      "          Start a new mod from the template and exit.\n"
                      "\n"
                      "          Writes `<dir>/<id>/`: the manifest, an init.lua touring the API, a texture, a sound, "
                      "the editor config, and the API stubs and AGENTS.md vendored from `api/`. Then checks it the way "
                      "`--check-mods` would, and exits 0 only if that check passes.\n"),
            std::string::npos)
      << full;
  // The options of a new mod have only the short help, in both texts.
  const char* only_brief[] = {
      "--into <dir>",         "Where `--create-mod` puts the new directory. Default: here",
      "--name <NAME>",        "The new mod's display name. Default: made from the id",
      "--license <spdx>",     "The SPDX licence identifier the new mod's files carry. Default: MIT",
      "--copyright <holder>", "The copyright holder the new mod's headers name. Default: \"<name> authors\"",
  };
  // The table holds pairs of head and brief text, so the loop steps by two.
  for (std::size_t i = 0; i < std::size(only_brief); i += 2) {
    const std::string head = std::string("      ") + only_brief[i];
    EXPECT_NE(brief.find(head), std::string::npos) << head;
    EXPECT_NE(brief.find(std::string(only_brief[i + 1]) + "\n"), std::string::npos) << only_brief[i + 1];
    // In the long help these options carry their brief text with no period added and no second
    // paragraph.
    EXPECT_NE(full.find(head + "\n          " + only_brief[i + 1] + "\n"), std::string::npos) << full;
  }
}

TEST(CommandLine, TheModeOptionsArriveAsTyped) {
  Parsed config = parse_line({"--config", "dir/server.toml"});
  ASSERT_TRUE(std::holds_alternative<Cli>(config.result)) << config.err;
  EXPECT_EQ(std::get<Cli>(config.result).config, std::filesystem::path("dir/server.toml"));
  EXPECT_FALSE(std::get<Cli>(config.result).check_mods);

  // The `--option=value` form is accepted too.
  Parsed check = parse_line({"--check-mods=examples/mods"});
  ASSERT_TRUE(std::holds_alternative<Cli>(check.result)) << check.err;
  EXPECT_EQ(std::get<Cli>(check.result).check_mods, std::filesystem::path("examples/mods"));
  EXPECT_FALSE(std::get<Cli>(check.result).config);

  Parsed create = parse_line({"--create-mod", "glow_moss", "--into", "mods", "--name", " Glow  Moss ", "--license",
                              "Apache-2.0", "--copyright", "Ada"});
  ASSERT_TRUE(std::holds_alternative<Cli>(create.result)) << create.err;
  const Cli& c = std::get<Cli>(create.result);
  EXPECT_EQ(c.create_mod, "glow_moss");
  EXPECT_EQ(c.into, std::filesystem::path("mods"));
  // The name arrives exactly as typed, spaces included.
  EXPECT_EQ(c.name, " Glow  Moss ");
  EXPECT_EQ(c.license, "Apache-2.0");
  EXPECT_EQ(c.copyright, "Ada");
  EXPECT_FALSE(c.config);

  // Omitted new-mod options stay absent in the result.
  Parsed bare = parse_line({"--create-mod", "x"});
  ASSERT_TRUE(std::holds_alternative<Cli>(bare.result)) << bare.err;
  EXPECT_FALSE(std::get<Cli>(bare.result).into);
  EXPECT_FALSE(std::get<Cli>(bare.result).name);
}

TEST(CreateMode, AModThatCannotBeWrittenGivesTwoLinesOnStandardErrorAndOne) {
  struct Case {
    const char* id;
    std::optional<std::string> name;
    std::string expected;
  };
  // "Glow" breaks the id rule with its capital letter; the second case has a valid id but a name
  // containing a double quote.
  const Case cases[] = {
      {"Glow", std::nullopt,
       "cannot create the mod `Glow`\n  `Glow` is not a mod id: lowercase letters, digits and underscores, "
       "starting with a letter\n"},
      {"glow", "say \"hi\"",
       "cannot create the mod `glow`\n  the name must be one line, not empty, with no double quote in it\n"},
  };
  for (const Case& c : cases) {
    Cli options;
    options.create_mod = c.id;
    options.name = c.name;
    // The target never exists, yet both cases expect only the refusal text, with out left empty.
    options.into = "/nonexistent/never-made";
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(create_mode(options, out, err), STATUS_FAILURE);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.expected);
  }
}

TEST(CheckMode, ADirectoryThatCannotBeCheckedGivesThreeLinesAndOne) {
  std::ostringstream out;
  std::ostringstream err;
  // A missing directory gives the heading, the reason and FAILED, all on err, with status 1.
  EXPECT_EQ(check_mode("/nonexistent/mods", out, err), STATUS_FAILURE);
  EXPECT_EQ(out.str(), "");
  const std::string text = err.str();
  EXPECT_TRUE(text.starts_with("checking mods in `/nonexistent/mods`\n  ")) << text;
  EXPECT_TRUE(text.ends_with("\nFAILED\n")) << text;
}

TEST(CheckMode, TheBundledExampleModsPass) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(check_mode(std::filesystem::path(vossik_test::source_dir()) / "examples" / "mods", out, err), STATUS_OK)
      << out.str() << err.str();
  EXPECT_EQ(err.str(), "");
}

// The capture callback captures nothing, so it reaches the test's vector through this pointer.
std::vector<std::string>* captured = nullptr;

TEST(ServerErrorReport, OneErrorLinePerCauseWithTheWrappedMessageFirst) {
  std::vector<std::string> lines;
  captured = &lines;
  vossik_core::log::set_capture([](vossik_core::log::Level level, const std::string& line) {
    if (level == vossik_core::log::Level::Error) captured->push_back(line);
  });
  // A two-level chain: the configuration error wraps the io error, so the log should show outer's
  // message and then one caused-by line.
  auto io = std::make_shared<const vossik_core::MessageError>("No such file or directory (os error 2)");
  auto outer = std::make_shared<const vossik_core::MessageError>("could not read `server.toml`", io);
  log_server_error(ServerError::config(outer));
  // The unclean stop has no cause and adds exactly one line.
  log_server_error(ServerError::unclean_stop());
  // Capture is removed and the pointer cleared before the asserts, so later logging no longer
  // touches this test's vector.
  vossik_core::log::set_capture(nullptr);
  captured = nullptr;
  // Two lines come from the configuration error and one from the unclean stop; neither adds a
  // wrapper line of its own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("server: could not read `server.toml`"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("server:   caused by: No such file or directory (os error 2)"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("the server did not shut down cleanly; the last save may be incomplete"), std::string::npos);
}

}  // namespace
}  // namespace vossik_server::cli
