// A mod author starts a mod with the real `server`: the command lines it refuses, the help,
// and a new mod written, checked alone and then checked again as a mods directory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/test_support/temp_dir.hpp"
#include "core/test_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vossik_core::test_support::TempDir;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the server with `args` in `cwd` until it ends, its two streams kept apart.
Ran run(const std::vector<std::string>& args, const fs::path& cwd) {
  const fs::path out = cwd / ".out";
  const fs::path err = cwd / ".err";
  std::vector<char*> argv;
  std::string program = vossik_test::server_bin();
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  Ran ran;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ran.out = read(out);
  ran.err = read(err);
  fs::remove(out);
  fs::remove(err);
  return ran;
}

TEST(ScaffoldCommandLine, RefusedLinesExitTwoAndTheHelpShowsTheNewOptions) {
  TempDir dir("vossik-scaffold-e2e");
  const std::vector<std::vector<std::string>> refused = {
      {"--create-mod", "a", "--check-mods", "mods"},
      {"--into", "x"},
      {},
  };
  for (const auto& args : refused) {
    const Ran ran = run(args, dir.path());
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_NE(ran.err.find("Usage: server [OPTIONS]"), std::string::npos) << ran.err;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  const Ran help = run({"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Path to the server configuration file (TOML).\n\n"
                          "          Required unless `--check-mods` or `--create-mod` is given.\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("--create-mod <id>\n          Start a new mod from the template and exit.\n\n"
                          "          Writes `<dir>/<id>/`"),
            std::string::npos)
      << help.out;
}

// Waits for `game.register_action`: the template's init.lua registers its action at load.
TEST(ScaffoldCommandLine, ANewModIsWrittenCheckedAloneAndPassesTheModsCheck) {
  TempDir dir("vossik-scaffold-e2e");
  // A broken mod beside it does not touch the new mod's check.
  fs::create_directories(dir.path() / "mods" / "broken");
  std::ofstream(dir.path() / "mods" / "broken" / "mod.toml") << "id = \"broken\"\nname = \"B\"\nversion = \"1.0.0\"\n";
  std::ofstream(dir.path() / "mods" / "broken" / "init.lua") << "error('broken')\n";

  const Ran created = run({"--create-mod", "glow_moss", "--into", "mods"}, dir.path());
  EXPECT_EQ(created.err, "");
  EXPECT_EQ(created.out,
            "created `mods/glow_moss`\n"
            "checked: it loads and registers glow_moss:beacon\n"
            "Put it in the server's mods directory and read its README.md.\n");
  EXPECT_EQ(created.status, 0);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "mods" / "glow_moss" / "stubs" / "game.lua"));

  fs::remove_all(dir.path() / "mods" / "broken");
  const Ran checked = run({"--check-mods", "mods"}, dir.path());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("    glow_moss 0.1.0\n"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("    glow_moss:beacon (id 2)\n"), std::string::npos) << checked.out;
  EXPECT_TRUE(checked.out.ends_with("OK\n")) << checked.out;

  // A second run finds the directory there and changes nothing.
  const Ran again = run({"--create-mod", "glow_moss", "--into", "mods"}, dir.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "cannot create the mod `glow_moss`\n  `mods/glow_moss` already exists; a template never overwrites\n");
}

// The example mods the run script plays, checked as their readers are told to check a mod.
TEST(ScaffoldCommandLine, TheBundledExampleModsPassTheModsCheck) {
  TempDir dir("vossik-scaffold-e2e");
  const Ran checked =
      run({"--check-mods", (fs::path(vossik_test::source_dir()) / "examples" / "mods").string()}, dir.path());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.err, "");
  for (const char* loaded : {"    compass 1.0.0\n", "    daylight 1.0.0\n", "    terrain 1.0.0\n"}) {
    EXPECT_NE(checked.out.find(loaded), std::string::npos) << checked.out;
  }
  EXPECT_TRUE(checked.out.ends_with("OK\n")) << checked.out;
}

}  // namespace
