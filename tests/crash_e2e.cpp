// Crash safety of the world file: a child that edits and saves chunks the way the server
// does (support/crash_child) is killed at random moments, during the world's open too, and
// after every kill the file must be intact and hold every chunk the child reported saved,
// with exactly the reported bytes. A write the child made but could not report may have
// landed as well; a reported one must never be lost or torn.
//
// Nothing here depends on how fast the machine is: the kill lands wherever it lands, and
// every outcome is checked for consistency with what the child said before it died.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/blake3.hpp"
#include "core/test_support/temp_dir.hpp"
#include "core/test_paths.hpp"

namespace {

using vossik_core::test_support::TempDir;
using namespace std::chrono_literals;

// How long the parent waits for a line the child is sure to write; only a hung child
// reaches it.
constexpr auto PATIENCE = 120s;

// The child, which forks one process per round (see support/crash_child). The rounds write
// to its standard output, a pipe large enough that a round never waits for the parent to
// read; the child's own "ended" lines come on a pipe of their own (descriptor 3), so that a
// line a killed round left unfinished is never taken for more than it is.
class Child {
 public:
  Child() {
    int in[2];
    int out[2];
    int ctl[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(ctl, O_CLOEXEC) != 0) return;
    ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(ctl[1], 3);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execl(vossik_test::crash_child_bin(), vossik_test::crash_child_bin(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(ctl[1]);
    to_ = in[1];
    from_ = out[0];
    control_ = ctl[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    for (const int fd : {to_, from_, control_}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Starts a round; its lines are the ones from here on.
  void run(const std::string& command) {
    text_.clear();
    const std::string line = command + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Reads until `count` complete lines of this round start with `prefix`; answers the last
  // of them, or nothing when the round ended first.
  std::optional<std::string> wait_for(std::string_view prefix, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    for (;;) {
      int seen = 0;
      for (const auto& l : lines()) {
        if (l.starts_with(prefix) && ++seen == count) return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      std::array<pollfd, 2> p{pollfd{from_, POLLIN, 0}, pollfd{control_, POLLIN, 0}};
      const int ready = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      if (p[0].revents != 0) {
        if (!read_some(from_, text_)) return std::nullopt;
      } else {
        return std::nullopt;  // the round has ended
      }
    }
  }

  // The round's process id, from its first line.
  std::optional<pid_t> round_pid() {
    auto line = wait_for("started ");
    if (!line) return std::nullopt;
    return static_cast<pid_t>(std::stol(line->substr(8)));
  }

  // Waits for the round to end and takes in everything it wrote; answers its wait status.
  std::optional<int> ended() {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    for (;;) {
      if (const auto nl = control_text_.find('\n'); nl != std::string::npos) {
        const std::string line = control_text_.substr(0, nl);
        control_text_.erase(0, nl + 1);
        if (!line.starts_with("ended ")) return std::nullopt;
        // The round is gone: what it wrote is all in the pipe already.
        pollfd p{from_, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && read_some(from_, text_)) {
        }
        return std::stoi(line.substr(6));
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{control_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || !read_some(control_, control_text_)) return std::nullopt;
    }
  }

  // The complete lines of this round so far; a line cut short by the kill is left out.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = text_.find('\n'); nl != std::string::npos; nl = text_.find('\n', start)) {
      out.push_back(text_.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

 private:
  static bool read_some(int fd, std::string& into) {
    std::array<char, 65536> buf{};
    for (;;) {
      const auto got = ::read(fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      into.append(buf.data(), static_cast<std::size_t>(got));
      return true;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int control_ = -1;
  std::string text_;          // this round's output
  std::string control_text_;  // the child's own lines not yet taken
};

// What one world's history of children said about each chunk: the digest of its last
// reported save, and the digests announced for it since, any of which may have landed
// unreported.
struct Expected {
  std::optional<std::string> saved;
  std::set<std::string> announced;
};

struct Lineage {
  std::unique_ptr<TempDir> dir;
  std::map<std::string, Expected> chunks;
  std::optional<std::uint64_t> seed;  // the seed the world keeps, once known
  std::size_t saved_reports = 0;

  [[nodiscard]] std::filesystem::path file() const { return dir->path() / "world.sqlite"; }
};

// Takes in the child's lines; answers a problem with them, or nothing.
std::optional<std::string> take_lines(Lineage& world, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.starts_with("opened ")) {
      const std::uint64_t seed = std::stoull(line.substr(7));
      if (world.seed && *world.seed != seed) {
        return fmt::format("the world's seed changed from {} to {}", *world.seed, seed);
      }
      world.seed = seed;
      continue;
    }
    const bool dirty = line.starts_with("dirty ");
    if (!dirty && !line.starts_with("saved ")) continue;
    std::size_t at = 6;
    while (at < line.size()) {
      std::size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      const std::string item = line.substr(at, end - at);
      at = end + 1;
      const auto eq = item.find('=');
      if (eq == std::string::npos) return fmt::format("malformed report item `{}`", item);
      Expected& e = world.chunks[item.substr(0, eq)];
      const std::string digest = item.substr(eq + 1);
      if (dirty) {
        e.announced.insert(digest);
      } else {
        e.saved = digest;
        e.announced.clear();
        ++world.saved_reports;
      }
    }
  }
  return std::nullopt;
}

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

// Runs `sql` and answers every row's columns as text (blobs as their digest).
std::optional<std::vector<std::vector<std::string>>> query(sqlite3* db, const char* sql, std::string& problem) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    problem = fmt::format("`{}` failed: {} ({})", sql, sqlite3_errmsg(db), sqlite3_extended_errcode(db));
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) {
      problem = fmt::format("`{}` failed: {} ({})", sql, sqlite3_errmsg(db), sqlite3_extended_errcode(db));
      return std::nullopt;
    }
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      if (sqlite3_column_type(raw, i) == SQLITE_BLOB) {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, i));
        const auto hash = vossik_core::blake3::hash(
            std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(sqlite3_column_bytes(raw, i))));
        row.push_back(vossik_core::blake3::to_hex(std::span<const std::uint8_t>(hash).first(16)));
      } else {
        const auto* text = sqlite3_column_text(raw, i);
        row.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
      }
    }
    rows.push_back(std::move(row));
  }
}

// The world file as the dead child left it: intact, every reported chunk stored with its
// reported bytes, every other stored chunk holding bytes some child announced, and the seed
// kept. Answers the first problem, or nothing; counts in `unreported` the chunks that hold a
// write the child announced but did not live to report.
//
// It reads a copy of the files, opened the way the next opener finds them: a hot rollback
// journal (a kill during the very first open) is rolled back and a write-ahead log is read,
// while the originals stay as they are for the next round's child.
std::optional<std::string> check_world(Lineage& world, int& unreported) {
  std::size_t must_exist = 0;
  for (const auto& [key, e] : world.chunks) must_exist += e.saved ? 1 : 0;
  if (!std::filesystem::exists(world.file())) {
    if (must_exist > 0 || world.seed) return std::string("the world file is gone");
    return std::nullopt;
  }
  const TempDir copy("vossik-crash-check");
  for (const char* suffix : {"", "-wal", "-journal"}) {
    auto from = world.file();
    from += suffix;
    auto to = copy.path() / from.filename();
    std::error_code ec;
    if (std::filesystem::exists(from, ec)) std::filesystem::copy_file(from, to, ec);
    if (ec) return fmt::format("could not copy {}: {}", from.string(), ec.message());
  }
  Db db;
  const auto file = copy.path() / world.file().filename();
  if (sqlite3_open_v2(file.c_str(), &db.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return fmt::format("could not open the world file: {}", sqlite3_errmsg(db.db));
  }
  std::string problem;
  auto integrity = query(db.db, "PRAGMA integrity_check", problem);
  if (!integrity) return problem;
  if (integrity->size() != 1 || (*integrity)[0][0] != "ok") {
    std::string all;
    for (const auto& row : *integrity) all += row[0] + "\n";
    return "integrity check: " + all;
  }
  auto tables =
      query(db.db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('chunks', 'meta')", problem);
  if (!tables) return problem;
  std::set<std::string> have;
  for (const auto& row : *tables) have.insert(row[0]);

  std::map<std::string, std::string> stored;
  if (have.contains("chunks")) {
    auto rows = query(db.db, "SELECT domain || '/' || x || '/' || y || '/' || z, data FROM chunks", problem);
    if (!rows) return problem;
    for (auto& row : *rows) stored.emplace(std::move(row[0]), std::move(row[1]));
  }
  for (const auto& [key, digest] : stored) {
    auto it = world.chunks.find(key);
    if (it == world.chunks.end()) return fmt::format("chunk {} is stored but no child announced it", key);
    const Expected& e = it->second;
    if (e.saved == digest) continue;
    if (e.announced.contains(digest)) {
      ++unreported;
      continue;
    }
    return fmt::format("chunk {} holds {}; its last reported save is {} and {} later writes were announced", key,
                       digest, e.saved.value_or("none"), e.announced.size());
  }
  for (const auto& [key, e] : world.chunks) {
    if (e.saved && !stored.contains(key)) return fmt::format("chunk {} was reported saved but is not stored", key);
  }

  std::optional<std::uint64_t> seed;
  if (have.contains("meta")) {
    auto rows = query(db.db, "SELECT hex(value) FROM meta WHERE key = 'world_seed'", problem);
    if (!rows) return problem;
    if (!rows->empty() && (*rows)[0][0].size() == 16) {
      // 8 little-endian bytes, in hexadecimal.
      const std::string& hex = (*rows)[0][0];
      std::uint64_t v = 0;
      for (std::size_t i = 8; i-- > 0;) v = (v << 8) | std::stoull(hex.substr(2 * i, 2), nullptr, 16);
      seed = v;
    }
  }
  if (world.seed && seed != world.seed) {
    return fmt::format("the world keeps seed {} but stores {}", *world.seed, seed ? std::to_string(*seed) : "none");
  }
  if (!world.seed) world.seed = seed;
  return std::nullopt;
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  return fmt::format("wait status {}", status);
}

// Where in its run a round is killed.
enum class Moment { AtOnce, DuringOpen, AfterOpen, AfterSaves };

TEST(CrashSafety, KillsAtRandomMomentsNeverLoseOrTearAReportedChunk) {
  constexpr int ROUNDS = 100;
  constexpr std::uint64_t SEED = 0x5eed'c0de'2026;
  std::mt19937_64 rng(SEED);
  auto pick = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
  SCOPED_TRACE(fmt::format("generator seed {:#x}", SEED));

  Child child;
  ASSERT_TRUE(child.started());
  Lineage world;
  int worlds = 0;
  int killed_opening = 0;  // the last line was "opening": killed during the open
  int killed_saving = 0;   // killed after at least one report of a save
  int unreported = 0;      // rounds after which a chunk held a write that was not reported
  const auto started = std::chrono::steady_clock::now();

  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    if (round == 0 || pick(0, 5) == 0) {
      world = Lineage{std::make_unique<TempDir>("vossik-crash"), {}, std::nullopt, 0};
      ++worlds;
    }
    const int draw = pick(0, 99);
    const Moment moment = draw < 10   ? Moment::AtOnce
                          : draw < 40 ? Moment::DuringOpen
                          : draw < 70 ? Moment::AfterOpen
                                      : Moment::AfterSaves;
    child.run(fmt::format("run {} {} {}", world.dir->path().string(), round, rng()));
    const auto pid = child.round_pid();
    ASSERT_TRUE(pid) << "the round did not start";
    switch (moment) {
      case Moment::AtOnce: break;
      case Moment::DuringOpen:
        ASSERT_TRUE(child.wait_for("opening"));
        std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 3) == 0 ? 0 : pick(1, 20'000)));
        break;
      case Moment::AfterOpen:
        ASSERT_TRUE(child.wait_for("opened")) << "the world did not open";
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 4) == 0 ? 0 : pick(1, 50)));
        break;
      case Moment::AfterSaves:
        ASSERT_TRUE(child.wait_for("saved", pick(1, 3))) << "the round reported no save";
        std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 20'000)));
        break;
    }
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    const auto status = child.ended();
    ASSERT_TRUE(status) << "the child did not answer";
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "the round " << describe(*status);

    const auto lines = child.lines();
    if (!lines.empty() && lines.back() == "opening") ++killed_opening;
    const std::size_t reports_before = world.saved_reports;
    const auto said = take_lines(world, lines);
    ASSERT_FALSE(said) << *said;
    if (world.saved_reports > reports_before) ++killed_saving;
    int landed = 0;
    const auto problem = check_world(world, landed);
    ASSERT_FALSE(problem) << *problem;
    unreported += landed > 0 ? 1 : 0;
  }

  // The world the last kill left opens, takes more saves and closes cleanly.
  {
    SCOPED_TRACE("clean run");
    child.run(fmt::format("run {} {} 1 3", world.dir->path().string(), ROUNDS));
    const auto status = child.ended();
    ASSERT_TRUE(status) << "the child did not answer";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the round " << describe(*status);
    const auto lines = child.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "closed");
    const auto said = take_lines(world, lines);
    ASSERT_FALSE(said) << *said;
    int landed = 0;
    const auto problem = check_world(world, landed);
    ASSERT_FALSE(problem) << *problem;
  }

  // Rounds that wait for a report make sure some saves were reported and checked, whatever
  // the machine's speed.
  EXPECT_GT(killed_saving, 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf(
      "crash safety: %d rounds on %d worlds in %lld ms; killed while opening: %d; "
      "killed after reported saves: %d; rounds leaving an unreported write: %d\n",
      ROUNDS, worlds, static_cast<long long>(took.count()), killed_opening, killed_saving, unreported);
}

}  // namespace
