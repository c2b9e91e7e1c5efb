#include "server/handle/server_handle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <optional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "core/persist/open.hpp"
#include "core/step_probe.hpp"
#include "core/stop_flag.hpp"
#include "core/test_support/b3sum_oracle.hpp"
#include "core/test_support/log_capture.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/world/checkpointer.hpp"

// One allocation of the thread named "simulation" refused while armed: the `countdown`-th it
// makes. Every other allocation of the process goes to malloc as usual.
namespace refusal {
std::atomic<bool> armed{false};
std::atomic<long> countdown{0};
std::atomic<long> refused{0};

bool refuse_this() noexcept {
  if (!armed.load(std::memory_order_relaxed)) return false;
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || std::string_view(name) != "simulation") {
    return false;
  }
  if (countdown.fetch_sub(1) != 1) return false;
  refused.fetch_add(1);
  return true;
}
}  // namespace refusal

void* operator new(std::size_t size) {
  if (refusal::refuse_this()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return refusal::refuse_this() ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vossik_server::handle {
namespace {

using namespace std::chrono_literals;
using vossik_core::proto::ModEntry;
using vossik_core::test_support::LogCapture;
using vossik_core::test_support::TempDir;

// The threads of this process by name, as the system shows them.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  return names;
}

int server_threads() {
  auto names = thread_names();
  return names["network"] + names["simulation"] + names["vossik-net"] + names[world::Checkpointer::THREAD_NAME];
}

// A server without mods on a temporary world, its game endpoint on a port the system picks.
Settings settings_in(const TempDir& dir) {
  Settings s;
  s.world_path = dir.path() / "world";
  s.bind_addr = *config::SocketAddr::parse("127.0.0.1:0");
  return s;
}

ModEntry mod(std::string id, std::string version, std::uint8_t fill) {
  ModEntry m;
  m.id = std::move(id);
  m.version = std::move(version);
  m.hash.fill(fill);
  return m;
}

TEST(ModSetHash, FollowsTheModsAndTheirOrder) {
  const std::vector<ModEntry> ab = {mod("a", "1.0", 1), mod("b", "2.0", 2)};
  const std::vector<ModEntry> ab_again = {mod("a", "1.0", 1), mod("b", "2.0", 2)};
  const std::vector<ModEntry> ba = {mod("b", "2.0", 2), mod("a", "1.0", 1)};
  const std::vector<ModEntry> other_version = {mod("a", "1.1", 1), mod("b", "2.0", 2)};
  const std::vector<ModEntry> other_content = {mod("a", "1.0", 9), mod("b", "2.0", 2)};
  EXPECT_EQ(mod_set_hash(ab), mod_set_hash(ab_again));
  EXPECT_NE(mod_set_hash(ab), mod_set_hash(ba)) << "the load order counts";
  EXPECT_NE(mod_set_hash(ab), mod_set_hash(other_version));
  EXPECT_NE(mod_set_hash(ab), mod_set_hash(other_content));
}

TEST(ModSetHash, WithoutModsIsTheTagsDigestReadLittleEndian) {
  if (!vossik_core::b3sum_oracle::available()) GTEST_SKIP() << "no b3sum";
  const std::string tag(MOD_SET_TAG);
  const auto hex =
      vossik_core::b3sum_oracle::hex_of(std::span(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
  ASSERT_TRUE(hex);
  std::uint64_t expect = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    expect |= std::stoull(hex->substr(2 * i, 2), nullptr, 16) << (8 * i);
  }
  EXPECT_EQ(mod_set_hash({}), expect);
}

TEST(Operators, EachValidIdOnceAndABadEntryLoggedAndLeftOut) {
  const std::string id(64, 'a');
  const std::vector<std::string> listed = {id, "not-an-id", id, std::string(63, 'a')};
  LogCapture capture;
  const auto parsed = parse_operators(listed);
  ASSERT_EQ(parsed.size(), 1u) << "a duplicated id counts once";
  EXPECT_EQ(parsed.begin()->to_hex(), id);
  EXPECT_EQ(capture.count("operator is not a UUID and was ignored"), 2u);
  EXPECT_EQ(capture.count("operator=not-an-id"), 1u);
}

TEST(ServerHandle, StartsOnPortZeroAndStopsCleanlyOnce) {
  TempDir dir;
  LogCapture capture;
  auto started = ServerHandle::start(settings_in(dir));
  ASSERT_TRUE(started) << started.error().message();
  ServerHandle& handle = *started;
  EXPECT_NE(handle.local_addr.port, 0) << "the port the system chose";
  EXPECT_EQ(handle.world_path, dir.path() / "world");
  EXPECT_EQ(capture.count("server listening"), 1u);
  EXPECT_EQ(capture.count("local_addr=" + handle.local_addr.to_string()), 1u);
  EXPECT_EQ(capture.count("server certificate ready"), 1u);
  EXPECT_EQ(capture.count("identity registry loaded"), 1u);
  EXPECT_EQ(handle.shared->mod_set_hash, mod_set_hash({}));
  EXPECT_EQ(handle.shared->cert_fingerprint, handle.fingerprint);
  EXPECT_TRUE(handle.network);
  EXPECT_TRUE(handle.simulation);

  EXPECT_TRUE(handle.shutdown());
  EXPECT_FALSE(handle.network);
  EXPECT_FALSE(handle.simulation);
  EXPECT_TRUE(handle.control->stop.load());
  EXPECT_EQ(capture.count("panicked"), 0u);
  EXPECT_TRUE(handle.shutdown()) << "a second shutdown joins nothing and is clean";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "world" / "world.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "world" / "server-cert.pem"));
}

TEST(ServerHandle, ARestartKeepsTheCertificateAndTheSeed) {
  TempDir dir;
  std::array<std::uint8_t, 32> fingerprint{};
  std::uint64_t seed = 0;
  {
    auto first = ServerHandle::start(settings_in(dir));
    ASSERT_TRUE(first) << first.error().message();
    fingerprint = first->fingerprint;
    // The simulation publishes the world's seed once the world is open.
    while (first->control->tick.load() == 0) std::this_thread::sleep_for(1ms);
    seed = first->shared->seed.load();
    EXPECT_TRUE(ServerHandle::stop(std::move(*first)));
  }
  auto second = ServerHandle::start(settings_in(dir));
  ASSERT_TRUE(second) << second.error().message();
  while (second->control->tick.load() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(second->fingerprint, fingerprint);
  EXPECT_EQ(second->shared->seed.load(), seed);
  EXPECT_TRUE(ServerHandle::stop(std::move(*second)));
}

TEST(ServerHandle, DroppingAStartedHandleStopsAndJoinsBothThreads) {
  TempDir dir;
  const int before = server_threads();
  std::shared_ptr<sim::Control> control;
  {
    auto started = ServerHandle::start(settings_in(dir));
    ASSERT_TRUE(started) << started.error().message();
    control = started->control;
    EXPECT_GT(server_threads(), before);
  }
  EXPECT_TRUE(control->stop.load());
  EXPECT_EQ(server_threads(), before);
}

TEST(ServerHandle, AFailedStartLeavesNoThreadBehind) {
  struct Case {
    const char* name;
    // Prepares the settings; answers what must stay alive while the start runs.
    std::function<std::shared_ptr<void>(const TempDir&, Settings&)> set_up;
    StartError::Kind kind;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"the certificate directory lies below a regular file",
       [](const TempDir& dir, Settings& s) -> std::shared_ptr<void> {
         dir.write("plain", "x");
         s.cert_dir = dir.path() / "plain" / "certs";
         return nullptr;
       },
       StartError::Kind::Cert, "plain"},
      {"the game port is in use",
       [](const TempDir&, Settings& s) -> std::shared_ptr<void> {
         auto io = std::make_shared<asio::io_context>();
         auto socket = std::make_shared<asio::ip::udp::socket>(
             *io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
         s.bind_addr.port = socket->local_endpoint().port();
         return std::make_shared<std::pair<std::shared_ptr<asio::io_context>, std::shared_ptr<asio::ip::udp::socket>>>(
             io, socket);
       },
       StartError::Kind::Endpoint, "could not bind 127.0.0.1:"},
      {"the world's list of instances cannot be read",
       [](const TempDir&, Settings& s) -> std::shared_ptr<void> {
         vossik_core::material::Registry registry;
         auto db = vossik_core::persist::open_world_file(s.world_path, registry);
         EXPECT_TRUE(db && db->connection().execute_batch(
                               "INSERT INTO meta (key, value) VALUES ('domain_instances', 'text')"));
         return nullptr;
       },
       StartError::Kind::Database, "could not read the world's domain instances"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Settings s = settings_in(dir);
    const auto keep = c.set_up(dir, s);
    const int before = server_threads();
    LogCapture capture;
    auto started = ServerHandle::start(s);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().kind(), c.kind) << c.name;
    EXPECT_NE(vossik_core::display_chain(started.error()).find(c.message_part), std::string::npos)
        << c.name << ": " << vossik_core::display_chain(started.error());
    EXPECT_EQ(server_threads(), before) << c.name;
    EXPECT_EQ(capture.count("server listening"), 0u) << c.name;
  }
}

// The bytes of a file; empty when it cannot be read.
std::string bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A world made by one start and a clean stop, its file whole, with no write-ahead log beside it.
Settings made_world(const TempDir& dir) {
  Settings s = settings_in(dir);
  auto first = ServerHandle::start(s);
  EXPECT_TRUE(first) << first.error().message();
  if (first) {
    EXPECT_TRUE(ServerHandle::stop(std::move(*first)));
  }
  return s;
}

// A start waited on for at most 20 s; a start that gives no answer by then ends the test
// program, since its thread cannot be taken back.
std::expected<ServerHandle, StartError> start_within_20s(const Settings& s, const vossik_core::StopFlag& stop,
                                                         const char* what) {
  auto pending = std::async(std::launch::async, [&] { return ServerHandle::start(s, stop); });
  if (pending.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "%s: the start gave no answer after 20 s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return pending.get();
}

// An exception that ends the simulation's set-up (here a refused allocation, the 1st, 11th or
// 41st the thread makes) ends the start, naming it, with no thread left and nothing of the
// world written. The thread's promise of its outcome used to have a second owner, so it never
// broke: the start waited for ever (no answer after 20 s).
TEST(ServerHandle, ASetUpEndedByAnExceptionEndsTheStartNamingIt) {
  for (const long nth : {0L, 1L, 11L, 41L}) {
    SCOPED_TRACE(nth == 0 ? std::string("control: nothing refused") : fmt::format("allocation {} refused", nth));
    TempDir dir;
    const Settings s = made_world(dir);
    const auto world_file = s.world_path / "world.sqlite";
    const std::string before = bytes_of(world_file);
    ASSERT_FALSE(before.empty());
    const int threads = server_threads();
    LogCapture capture;
    refusal::refused = 0;
    refusal::countdown = nth;
    refusal::armed = nth != 0;
    auto started = start_within_20s(s, vossik_core::StopFlag{}, "a set-up whose allocation was refused");
    refusal::armed = false;
    if (nth == 0) {
      ASSERT_TRUE(started) << vossik_core::display_chain(started.error());
      EXPECT_TRUE(ServerHandle::stop(std::move(*started)));
      continue;
    }
    EXPECT_EQ(refusal::refused.load(), 1);
    ASSERT_FALSE(started) << "the refusal came after the set-up";
    EXPECT_EQ(started.error().kind(), StartError::Kind::Thread);
    const std::string chain = vossik_core::display_chain(started.error());
    EXPECT_NE(chain.find("could not start the simulation thread"), std::string::npos) << chain;
    EXPECT_NE(chain.find("the set-up of the world ended by an exception: std::bad_alloc"), std::string::npos) << chain;
    EXPECT_EQ(server_threads(), threads);
    EXPECT_EQ(capture.count("server listening"), 0u);
    EXPECT_EQ(bytes_of(world_file), before) << "nothing of the world was written";
  }
}

// Asks for a stop as a named step of the start ends, on whichever thread ends it. Both are set
// before the start makes a thread.
namespace ask_at {
std::string_view step;
vossik_core::StopFlag* stop = nullptr;
void probe(std::string_view ended) noexcept {
  if (stop != nullptr && ended == step) stop->ask();
}
// Installs the probe for one scope.
class Asking {
 public:
  Asking(std::string_view at, vossik_core::StopFlag& flag) {
    step = at;
    stop = &flag;
    vossik_core::step_probe::set(probe);
  }
  ~Asking() {
    vossik_core::step_probe::set(nullptr);
    stop = nullptr;
  }
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;
};
}  // namespace ask_at

// A start waited on as start_within_20s does, with `stop` asked for as `step` ends (never when
// it is empty).
std::expected<ServerHandle, StartError> start_asked_at(const Settings& s, std::string_view step,
                                                       vossik_core::StopFlag& stop, const char* what) {
  std::optional<ask_at::Asking> asking;
  if (!step.empty()) asking.emplace(step, stop);
  return start_within_20s(s, stop, what);
}

// A stop asked for while the server starts (a signal, in the executable) ends the start before
// the simulation runs: before the world opens, before the simulation's set-up, between two of
// its reads, or once it is done, with no thread left and nothing of the world written. Control:
// never asked, the start goes on, and the stop is closed: one asked then changes nothing.
TEST(ServerHandle, AStopAskedForDuringTheStartEndsItBeforeTheWorldIsOpenedForPlay) {
  struct Case {
    const char* name;
    std::string_view step;  // the step after which the stop is asked; empty: never
  };
  for (const Case& c : {Case{"control: never asked", ""}, Case{"before the world opens", "content indexed"},
                        Case{"before the set-up", "transport state"},
                        Case{"during the set-up, between two reads", "time of day read"},
                        Case{"once the set-up is done", "simulation set up"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Settings s = made_world(dir);
    const auto world_file = s.world_path / "world.sqlite";
    const std::string before = bytes_of(world_file);
    const int threads = server_threads();
    LogCapture capture;
    vossik_core::StopFlag stop;
    auto started = start_asked_at(s, c.step, stop, c.name);
    if (c.step.empty()) {
      ASSERT_TRUE(started) << vossik_core::display_chain(started.error());
      EXPECT_EQ(stop.ask(), vossik_core::StopFlag::State::closed);
      EXPECT_TRUE(ServerHandle::stop(std::move(*started)));
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), StartError::Kind::Stopped);
    EXPECT_EQ(started.error().message(), "stopped while starting; the world was not opened for play");
    EXPECT_EQ(server_threads(), threads);
    EXPECT_EQ(capture.count("server listening"), 0u);
    EXPECT_EQ(bytes_of(world_file), before) << "nothing of the world was written";
  }
}

// Between two reads of the set-up of a world with mods: a stop asked for once the containers'
// owners are read leaves their rows unread (the row this build cannot read is never warned
// of), and one asked for once the rows are read leaves the mods' storage unread (the value that
// would end the start is never read). Control: never asked, both are read, and the storage's
// value ends the start. Nothing of the world is written.
TEST(ServerHandle, AStopBetweenTwoReadsOfTheSetUpBeginsNoFurtherRead) {
  struct Case {
    const char* name;
    std::string_view step;  // empty: never asked
    bool rows_read;
  };
  const Case cases[] = {
      {"control: never asked", "", true},
      {"asked once the owners are read", "container owners read", false},
      {"asked once the rows are read", "containers read", true},
  };
  const char* const old_threads = std::getenv("VOSSIK_GEN_THREADS");
  const std::optional<std::string> kept = old_threads ? std::optional<std::string>(old_threads) : std::nullopt;
  ::setenv("VOSSIK_GEN_THREADS", "0", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Settings s = settings_in(dir);
    s.mods_path = dir.path() / "mods";
    std::filesystem::create_directories(*s.mods_path / "m");
    std::ofstream(*s.mods_path / "m" / "mod.toml") << "id = \"m\"\nname = \"m\"\nversion = \"1.0.0\"\n";
    std::ofstream(*s.mods_path / "m" / "init.lua") << "game.register_block{id = 'brick'}\n";
    {
      auto first = ServerHandle::start(s);
      ASSERT_TRUE(first) << vossik_core::display_chain(first.error());
      ASSERT_TRUE(ServerHandle::stop(std::move(*first)));
    }
    const auto world_file = s.world_path / "world.sqlite";
    {
      vossik_core::material::Registry registry;
      auto db = vossik_core::persist::open_world_file(s.world_path, registry);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->connection().execute_batch(
          "INSERT INTO containers (name, version, data, mod_id, slots) VALUES ('chest', 2, X'7F0102030405', 'm', 3);"
          "INSERT INTO mod_storage (mod_id, key, value) VALUES ('m', 'k', 'text, not a blob');"));
    }
    const std::string before = bytes_of(world_file);
    LogCapture capture;
    vossik_core::StopFlag stop;
    auto started = start_asked_at(s, c.step, stop, c.name);
    ASSERT_FALSE(started);
    EXPECT_EQ(capture.count("could not read a container: container data is version 127"), c.rows_read ? 1u : 0u);
    if (c.step.empty()) {
      EXPECT_EQ(started.error().kind(), StartError::Kind::Database) << vossik_core::display_chain(started.error());
      const auto chain = vossik_core::display_chain(started.error());
      EXPECT_NE(chain.find("could not load storage for mod `m`"), std::string::npos) << chain;
    } else {
      EXPECT_EQ(started.error().kind(), StartError::Kind::Stopped) << vossik_core::display_chain(started.error());
    }
    EXPECT_EQ(bytes_of(world_file), before) << "nothing of the world was written";
  }
  if (kept) {
    ::setenv("VOSSIK_GEN_THREADS", kept->c_str(), 1);
  } else {
    ::unsetenv("VOSSIK_GEN_THREADS");
  }
}

// The stop's answer follows how the two threads ended; the real threads are ended first and
// stand-ins put in their place.
TEST(ServerHandle, ShutdownReportsAPanicOrFailedFinalSaves) {
  struct Case {
    const char* name;
    std::function<bool()> simulation;
    std::function<void()> network;
    bool clean;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"both clean", [] { return true; }, [] {}, true, {}},
      {"the final saves failed: no line of its own", [] { return false; }, [] {}, false, {}},
      {"the simulation panicked",
       []() -> bool { throw std::runtime_error("boom"); },
       [] {},
       false,
       {"the simulation thread panicked; the world may be inconsistent"}},
      {"the network panicked",
       [] { return true; },
       [] { throw std::runtime_error("boom"); },
       false,
       {"the network thread panicked"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto started = ServerHandle::start(settings_in(dir));
    ASSERT_TRUE(started) << started.error().message();
    ServerHandle& handle = *started;
    ASSERT_TRUE(handle.shutdown());
    handle.simulation.emplace(*sync::NamedThread::spawn("simulation", c.simulation));
    handle.network.emplace(*sync::NamedThread::spawn("network", c.network));
    LogCapture capture;
    EXPECT_EQ(handle.shutdown(), c.clean) << c.name;
    const auto lines = LogCapture::snapshot();
    EXPECT_EQ(lines.size(), c.lines.size()) << c.name;
    for (const auto& expected : c.lines) EXPECT_EQ(capture.count(expected), 1u) << c.name << ": " << expected;
  }
}

// A console command that waits for the identity registry while shutdown ends the runtime is
// dropped with its task: the stop neither hangs nor leaks, and it is clean.
TEST(ServerHandle, AConsoleCommandWaitingForTheRegistryIsAbandonedAtShutdown) {
  TempDir dir;
  Settings s = settings_in(dir);
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  const std::string token = "a-console-token-of-some-length";
  s.rcon = RconSettings{*config::SocketAddr::parse("127.0.0.1:" + std::to_string(port)), token};
  auto started = ServerHandle::start(s);
  ASSERT_TRUE(started) << started.error().message();
  ServerHandle& handle = *started;
  std::optional held{handle.shared->identities.lock_blocking()};

  asio::io_context io;
  asio::ip::tcp::socket console(io);
  std::error_code ec;
  for (int i = 0; i < 500; ++i) {
    console.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) break;
    console = asio::ip::tcp::socket(io);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(ec) << ec.message();
  asio::streambuf in;
  const auto line = [&] {
    asio::read_until(console, in, '\n');
    std::string text;
    std::getline(std::istream(&in), text);
    return text;
  };
  EXPECT_EQ(line(), "vossik rcon. first line must be: auth <token>");
  EXPECT_EQ(line(), ".");
  asio::write(console, asio::buffer("auth " + token + "\n"));
  while (line() != ".") {
  }
  asio::write(console, asio::buffer(std::string("rename ghost spook\n")));
  std::this_thread::sleep_for(100ms);  // most likely queued behind the held registry by now

  bool clean = false;
  std::thread stopper([&] { clean = handle.shutdown(); });
  // The network thread ends (and abandons the waiting command) without the registry; the
  // simulation's final flush then needs it.
  while (thread_names().contains("network")) std::this_thread::sleep_for(5ms);
  held.reset();
  stopper.join();
  EXPECT_TRUE(clean);
}

}  // namespace
}  // namespace vossik_server::handle
