// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// How connections end, through the `server` executable: clients that finish their stream
// before, inside or after their frames, a client that logs in and never joins, the remote
// console running out of descriptors, and the identity store's writes for a large identity.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sodium.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/identity.hpp"
#include "core/test_support/ed25519_keys.hpp"
#include "server/transport/frame.hpp"
#include "support/game_client.hpp"
#include "support/quic_client.hpp"
#include "support/server_process.hpp"
#include "support/server_run.hpp"
#include "support/world_file.hpp"

namespace {

using namespace vossik_test::e2e;
using vossik_core::test_support::TestKey;
using Clock = std::chrono::steady_clock;

// The endpoint's DEBUG lines, the rest at INFO.
const std::vector<std::string> DEBUG_ENDPOINT{"RUST_LOG=info,vossik_server::transport::endpoint=debug"};

std::string rcon_table(std::uint16_t port, const std::string& token) {
  return "[rcon]\nbind_addr = \"127.0.0.1:" + std::to_string(port) + "\"\ntoken = \"" + token + "\"\n";
}

// A console that has authenticated; empty when the banner or the token's answer did not come.
std::unique_ptr<Console> operator_console(std::uint16_t port, const std::string& token) {
  auto console = std::make_unique<Console>(port);
  if (!console->connected() || console->reply().empty()) return nullptr;
  console->send("auth " + token);
  if (console->reply() != std::vector<std::string>{"ok: authenticated"}) return nullptr;
  return console;
}

// How a connection ended, as "kind code reason", and how long after `since` it did.
struct Ended {
  std::string how;
  Clock::duration after{};
  Clock::duration after_login{};  // for a login that never joins: since the login began
};

std::string describe(const ClientClose& close) {
  const char* kind = close.kind == ClientClose::Kind::PeerApplication ? "application"
                     : close.kind == ClientClose::Kind::Open          ? "open"
                                                                      : "other";
  return std::string(kind) + " " + std::to_string(close.code) + " " + close.reason;
}

// Opens the stream, writes `bytes` and finishes the stream.
asio::awaitable<Ended> finish_after(GameClient& client, std::vector<std::uint8_t> bytes) {
  auto opening = client.open();
  if (!(co_await std::move(opening))) co_return Ended{"no connection"};
  if (!bytes.empty()) {
    auto writing = client.quic().write_all(bytes);
    if (!(co_await std::move(writing))) co_return Ended{"not written"};
  }
  const auto since = Clock::now();
  client.quic().finish_stream();
  auto closing = client.quic().closed();
  const auto close = co_await std::move(closing);
  co_return Ended{describe(close), Clock::now() - since};
}

// Logs in, joins, then finishes its stream.
asio::awaitable<Ended> join_then_finish(GameClient& client) {
  auto opening = client.open();
  if (!(co_await std::move(opening))) co_return Ended{"no connection"};
  auto logging_in = client.login("leaver");
  if (!(co_await std::move(logging_in))) co_return Ended{"no login"};
  auto joining = client.join();
  if ((co_await std::move(joining)).empty()) co_return Ended{"no join"};
  const auto since = Clock::now();
  client.quic().finish_stream();
  auto closing = client.quic().closed();
  const auto close = co_await std::move(closing);
  co_return Ended{describe(close), Clock::now() - since};
}

// Logs in and never joins: the Disconnect's text, then how the connection closed, and how
// long after the login the Disconnect came. The server counts its deadline from the moment it
// accepts the login, which falls between the client's start of the login and the first login
// content message's arrival: the Disconnect's time is taken from both.
asio::awaitable<Ended> log_in_and_wait(GameClient& client) {
  auto opening = client.open();
  if (!(co_await std::move(opening))) co_return Ended{"no connection"};
  const auto began = Clock::now();
  auto logging_in = client.login("idler");
  if (!(co_await std::move(logging_in))) co_return Ended{"no login"};
  auto content = client.next_of<proto::server::ModList>();
  if (!(co_await std::move(content))) co_return Ended{"no login content"};
  const auto since = Clock::now();
  auto told = client.next_of<proto::server::Disconnect>();
  const auto disconnect = co_await std::move(told);
  const auto came = Clock::now();
  if (!disconnect) co_return Ended{"no Disconnect"};
  const auto* protocol = std::get_if<proto::disconnect::Protocol>(&disconnect->reason);
  auto closing = client.quic().closed();
  const auto close = co_await std::move(closing);
  co_return Ended{(protocol ? protocol->text : std::string("another reason")) + " / " + describe(close), came - since,
                  came - began};
}

// Every way a connection ends closes it: clients finishing their stream at once, a joined
// client's player leaving with its connection, and a client that logs in and never joins 30 s
// after its login, as an unauthenticated one would be.
TEST(ConnectionEnds, EveryConnectionIsClosedAndAnUnjoinedLoginAtItsDeadline) {
  TempDir dir;
  const std::uint16_t port = vossik_test::free_tcp_port();
  const std::string token = "an-operator-token-0123";
  auto server = run_server(example_config(dir, false, rcon_table(port, token)), DEBUG_ENDPOINT);
  const auto listening = server.wait_for("server listening");
  ASSERT_TRUE(listening);
  ASSERT_TRUE(wait_until_listening_for_signals(server));
  const std::string addr = field_of(*listening, "local_addr");

  Clients clients;
  auto idler = clients.client(addr, 1);
  auto before = clients.client(addr, 2);
  auto inside_length = clients.client(addr, 3);
  auto inside_payload = clients.client(addr, 4);
  auto leaver = clients.client(addr, 5);
  ASSERT_TRUE(idler && before && inside_length && inside_payload && leaver);
  // The login that never joins runs beside the others.
  auto idled = clients.start(log_in_and_wait(*idler));

  struct Case {
    const char* name;
    GameClient& client;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"before its first frame", *before, {}},
      {"inside a length", *inside_length, {0, 0}},
      {"inside a payload", *inside_payload, {0, 0, 0, 40, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    const auto ended = clients.run(finish_after(c.client, c.bytes), 60s);
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(ended->how, "application 0 disconnected") << c.name;
    EXPECT_LT(ended->after, 5s) << c.name << ": closed at once, not by a timeout";
  }

  auto console = operator_console(port, token);
  ASSERT_TRUE(console);
  const auto left = clients.run(join_then_finish(*leaver), 60s);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->how, "application 0 disconnected");
  EXPECT_LT(left->after, 5s);
  console->send("status");
  const auto status = console->reply();
  ASSERT_FALSE(status.empty());
  EXPECT_NE(status[0].find("players 0/"), std::string::npos) << status[0] << ": the player left";

  // One DEBUG line for each client that finished its stream, once the four have come.
  const std::string closed_line = "DEBUG vossik_server::transport::endpoint: connection closed remote=127.0.0.1:";
  wait_until([&] { return server.count(closed_line) >= 4; }, 60s);
  EXPECT_EQ(server.count(closed_line), 4u);

  ASSERT_EQ(idled.wait_for(120s), std::future_status::ready);
  const auto idle = idled.get();
  EXPECT_EQ(idle.how, "login did not finish within 30 seconds / application 0 disconnected");
  // Never before 30 s from the start of the login, and within a timer's lateness of 30 s
  // from the login content's arrival.
  EXPECT_GE(idle.after_login, 30s);
  EXPECT_LT(idle.after, 33s);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(vossik_test::errors(server), 0u) << vossik_test::joined(server.lines());
}

// The descriptors a process holds.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A burst of console sessions beyond the server's descriptor limit: the listener says so once
// while it lasts, and accepts again once the burst is over.
TEST(ConnectionEnds, TheConsoleAcceptsAgainAfterItRanOutOfDescriptors) {
  TempDir dir;
  const std::uint16_t port = vossik_test::free_tcp_port();
  const std::string token = "an-operator-token-0123";
#if defined(__SANITIZE_ADDRESS__)
  // While the server has no descriptor left, the sanitizers' runtime cannot open the pipe it
  // probes an object's vtable through, and stops the server with a false "invalid vptr".
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors the test takes away";
#endif
  auto server = run_server(example_config(dir, false, rcon_table(port, token)));
  ASSERT_TRUE(server.wait_for("RCON listening on loopback"));
  ASSERT_TRUE(wait_until_listening_for_signals(server));

  // Room for a few sessions more than the server holds now.
  rlimit old{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit low{open_descriptors(server.pid()) + 4, old.rlim_max};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  const std::string warned = "WARN vossik_server::rcon: RCON could not accept a connection: Too many open files";
  std::vector<std::unique_ptr<Console>> burst;
  for (int i = 0; i < 24; ++i) burst.push_back(std::make_unique<Console>(port));
  ASSERT_TRUE(server.wait_for(warned, 30s));
  // Many accepts fail while the burst lasts; the run of them is told once.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.count(warned), 1u);
  EXPECT_EQ(server.count("RCON listener stopped"), 0u);

  // The limit comes back before the burst's sessions end: the sanitizers' runtime probes
  // memory through a pipe, and a report made without descriptors to spare is a false one.
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  burst.clear();
  std::unique_ptr<Console> console;
  for (int i = 0; i < 100 && !console; ++i) {
    console = operator_console(port, token);
    if (!console) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(console) << "the console accepts again";
  console->send("status");
  const auto status = console->reply();
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status[0].rfind("tick ", 0), 0u) << status[0];
  EXPECT_EQ(server.count("RCON listener stopped"), 0u);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << vossik_test::joined(server.lines());
}

// Distinct key pairs from seeds that spell out their number.
TestKey nth_key(std::size_t i) {
  TestKey k;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x5A);
  seed[0] = static_cast<std::uint8_t>(i);
  seed[1] = static_cast<std::uint8_t>(i >> 8);
  crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
  return k;
}

// Rows written to the world's key table so far, counted by the triggers the test put there.
std::optional<std::int64_t> key_writes(const std::filesystem::path& world) {
  return vossik_test::count_of(world, "SELECT count(*) FROM key_writes");
}

// Waits until the count of key writes reaches `want`, and a little longer for any beyond it.
std::optional<std::int64_t> settled_writes(const std::filesystem::path& world, std::int64_t want) {
  for (int i = 0; i < 600; ++i) {
    if (auto n = key_writes(world); n && *n >= want) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  return key_writes(world);
}

// An identity of 3,000 keys, each proven and added by messages of its own: every key row is
// written once, and one key more is one row more, whatever the identity holds. Then the operator
// rebinds the identity onto its own root, and a restart loads it and its name.
TEST(ConnectionEnds, AnIdentityOfThreeThousandKeysIsWrittenARowPerChangeAndARootRebindLoads) {
  constexpr std::size_t KEYS = 3000;
  TempDir dir;
  const std::uint16_t port = vossik_test::free_tcp_port();
  const std::string token = "an-operator-token-0123";
  const auto config = example_config(dir, false, rcon_table(port, token));
  const auto world = dir.path() / "world" / "world.sqlite";
  {
    auto first = run_server(config);
    ASSERT_TRUE(wait_until_listening_for_signals(first));
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(), 0);
  }
  ASSERT_TRUE(vossik_test::run_sql(world,
                                   "CREATE TABLE key_writes (n INTEGER);"
                                   "CREATE TRIGGER count_key_inserts AFTER INSERT ON player_keys "
                                   "BEGIN INSERT INTO key_writes VALUES (1); END;"
                                   "CREATE TRIGGER count_key_updates AFTER UPDATE ON player_keys "
                                   "BEGIN INSERT INTO key_writes VALUES (1); END;"));

  std::string uuid;
  std::string root_hex;
  {
    auto server = run_server(config);
    const auto listening = server.wait_for("server listening");
    ASSERT_TRUE(listening);
    ASSERT_TRUE(wait_until_listening_for_signals(server));
    Clients clients;
    auto owner = clients.client(field_of(*listening, "local_addr"), 9);
    ASSERT_TRUE(owner);
    uuid = owner->uuid().to_hex();
    for (const auto b : owner->key().pk) root_hex += fmt::format("{:02x}", b);
    // Each key signs its own addition first, then the owner adds it. The frames go out in
    // batches of one write each: a write per message would make the test thousands of round
    // trips long.
    auto add_keys = [&](std::size_t from, std::size_t to) -> asio::awaitable<bool> {
      std::vector<std::uint8_t> batch;
      const auto put = [&batch](const proto::ClientMessage& message) {
        const auto payload = proto::encode_client_message(message);
        const auto length = vossik_server::transport::frame::encode_length(static_cast<std::uint32_t>(payload.size()));
        batch.insert(batch.end(), length.begin(), length.end());
        batch.insert(batch.end(), payload.begin(), payload.end());
      };
      for (std::size_t i = from; i < to; ++i) {
        const auto key = nth_key(i);
        const auto signed_text = vossik_core::identity::add_key_message(owner->uuid(), key.pk, std::nullopt);
        proto::client::AddKey proof;
        proof.new_key = key.pk;
        proof.signer = key.pk;
        proof.signature = proto::Signature{key.sign(signed_text)};
        put(proof);
        proto::client::AddKey add;
        add.new_key = key.pk;
        add.signer = owner->key().pk;
        add.signature = proto::Signature{owner->key().sign(signed_text)};
        put(add);
        if (batch.size() >= 64 * 1024 || i + 1 == to) {
          auto writing = owner->quic().write_all(batch);
          if (!(co_await std::move(writing))) co_return false;
          batch.clear();
        }
      }
      // Messages are handled in order: once the answer comes, every key has been added.
      const proto::ClientMessage view = proto::client::ViewDistance{1, 1};
      auto asking = owner->send(view);
      if (!(co_await std::move(asking))) co_return false;
      auto answer = owner->next_of<proto::server::ViewDistance>();
      co_return (co_await std::move(answer)).has_value();
    };
    const auto joined = clients.run(
        [&]() -> asio::awaitable<bool> {
          auto opening = owner->open();
          if (!(co_await std::move(opening))) co_return false;
          auto logging_in = owner->login("keeper");
          if (!(co_await std::move(logging_in))) co_return false;
          auto joining = owner->join();
          if ((co_await std::move(joining)).empty()) co_return false;
          auto adding = add_keys(1, KEYS);
          co_return co_await std::move(adding);
        }(),
        600s);
    ASSERT_TRUE(joined && *joined);
    // The root and 2,999 added keys: each row written once, however many flushes it took.
    EXPECT_EQ(settled_writes(world, KEYS), static_cast<std::int64_t>(KEYS));

    const auto one_more = clients.run(add_keys(KEYS, KEYS + 1), 60s);
    ASSERT_TRUE(one_more && *one_more);
    EXPECT_EQ(settled_writes(world, KEYS + 1), static_cast<std::int64_t>(KEYS + 1)) << "one row for one new key";

    auto console = operator_console(port, token);
    ASSERT_TRUE(console);
    console->send("rebind " + uuid + " " + root_hex);
    const auto rebound = console->reply();
    ASSERT_FALSE(rebound.empty());
    EXPECT_EQ(rebound[0].rfind("ok: ", 0), 0u) << rebound[0];
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
  }
  auto again = run_server(config);
  const auto loaded = again.wait_for("identity registry loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(field_of(*loaded, "identities"), "1");
  EXPECT_EQ(field_of(*loaded, "names"), "1");
  EXPECT_EQ(again.count("skipped a stored identity"), 0u);
  ASSERT_TRUE(wait_until_listening_for_signals(again));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
}

}  // namespace
