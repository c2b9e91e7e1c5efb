/*
 * Drives execute directly, without sockets, to check each command's exact reply text and close
 * flag, the state it leaves in the shared context, and the log lines it writes. A long table of
 * lines runs in order against one context, so earlier steps set up later ones. A second test reads
 * counters and mods back through status and mods. A third runs on a one-worker runtime to show
 * that registry commands wait on the identities mutex without holding that worker.
 */
#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/test_support/log_capture.hpp"
#include "server/rcon.hpp"
#include "server/rcon/test_support.hpp"
#include "server/sync/runtime.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::rcon {
namespace {

using namespace std::chrono_literals;
using testing::make_context;
using testing::uuid_of_seed;
using vossik_core::identity::PlayerUuid;
using vossik_core::test_support::LogCapture;
using vossik_core::test_support::TestKey;

// Each call gets a fresh io_context that runs until execute finishes, then the future yields its
// Reply; line is a reference, so it outlives the coroutine's views into it.
Reply run(const RconContext& context, const std::string& line) {
  asio::io_context io;
  auto reply = asio::co_spawn(io, execute(context, line), asio::use_future);
  io.run();
  return reply.get();
}

// Two lower-case hex digits per byte, giving the 64-character form that rebind reads.
std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Every command and refusal, one line after the other on one context; each step sees the
// changes of the steps before it. `kick` finds a listener on the kick channel from the
// "someone connected" step on.
TEST(RconExecute, EveryCommandAndRefusalWithItsExactText) {
  LogCapture logs;
  auto context = make_context();
  auto& shared = *context->shared;
  const PlayerUuid alice = uuid_of_seed(1);
  const std::string alice_hex = alice.to_hex();
  const std::string alice_short = alice.short_hex();
  const std::string new_key = hex(TestKey::from_seed(9).pk);
  const std::string stranger = uuid_of_seed(7).to_hex();
  // The neutral element decodes but has small order; 63 characters are too short.
  const std::string small_order = "01" + std::string(62, '0');
  // Empty until the "someone connected" step subscribes; kicks before that step find no listener.
  std::optional<sync::Broadcast<transport::endpoint::Kick>::Receiver> kicks;

  struct Step {
    const char* why;
    std::string line;
    std::string reply;
    bool close = false;
  };
  // Order matters: renaming alice to carol frees alice, and the later rebind steps rely on alice's
  // identity still being known.
  const std::vector<Step> steps = {
      {"help", "help", std::string(HELP)},
      {"help ignores extra words", "help me please", std::string(HELP)},
      {"commands are lower case", "HELP", "error: unknown command `HELP`; try `help`"},
      {"unknown word", "frobnicate now", "error: unknown command `frobnicate`; try `help`"},
      {"unknown word echoed escaped", "st\x1b[2Jop", "error: unknown command `st\\x1b[2Jop`; try `help`"},
      {"status with nobody connected", "status", "tick 0 | players 0/4 | dropped 0 | slowest tick 0us"},
      {"save", "save now", "ok: save requested"},
      {"mods without mods", "mods", "no mods loaded"},
      {"kick without a name", "kick", "error: usage: kick <name> [reason]"},
      {"kick of an unbound name", "kick ghost", "error: no player named `ghost`"},
      {"kick names are case-sensitive", "kick Alice", "error: no player named `Alice`"},
      {"kick name echoed escaped", "kick e\x1bvil", "error: no player named `e\\x1bvil`"},
      {"kick while nobody is connected", "kick alice", "error: nobody is connected to kick"},
      {"someone connected", "", ""},
      {"kick with a reason", "kick alice too \t  slow", "ok: kicked alice"},
      {"kick of an offline bound name", "kick bob", "ok: kicked bob"},
      {"rename with one argument", "rename alice", "error: usage: rename <name> <new-name>"},
      {"rename with three arguments", "rename alice carol dave", "error: usage: rename <name> <new-name>"},
      {"rename to a name holding ESC", "rename ghost car\x1bol", "error: a name must not hold a control character"},
      {"rename to a name holding BEL", "rename alice car\x07ol", "error: a name must not hold a control character"},
      {"rename to a name holding a C1 control", "rename alice car\u0080ol",
       "error: a name must not hold a control character"},
      {"rename of an unbound name", "rename ghost carol", "error: no player named `ghost`"},
      {"rename to another's name", "rename alice bob", "error: `bob` is already held by someone else"},
      {"rename to the same name", "rename alice alice", "ok: alice is now alice"},
      {"rename", "rename alice carol", "ok: alice is now carol"},
      {"the old name is free", "kick alice", "error: no player named `alice`"},
      {"rebind with one argument", "rebind " + alice_hex, "error: usage: rebind <uuid-hex> <new-root-pubkey-hex>"},
      {"rebind of a short uuid", "rebind " + alice_hex.substr(1) + " " + new_key,
       "error: that is not a valid 64-character UUID"},
      {"rebind uuid read strictly", "rebind +1" + alice_hex.substr(2) + " " + new_key,
       "error: that is not a valid 64-character UUID"},
      {"rebind with a 63-character key", "rebind " + alice_hex + " " + new_key.substr(1),
       "error: that is not a valid 64-character public key"},
      {"rebind with a key that is no usable point", "rebind " + alice_hex + " " + small_order,
       "error: that is not a usable Ed25519 public key"},
      {"rebind of an unknown identity", "rebind " + stranger + " " + new_key, "error: unknown identity"},
      {"rebind", "rebind " + alice_hex + " " + new_key, "ok: " + alice_short + " rebound to " + new_key},
      {"allowlist", "allowlist", "allowlist: open (everyone may join)"},
      {"allowlist on", "allowlist on", "ok: allowlist on"},
      {"allowlist add", "allowlist add " + alice_hex, "ok: add " + alice_short},
      {"allowlist listing", "allowlist list", "allowlist: enforced, 1 permitted\n  " + alice_hex},
      {"allowlist action echoed escaped", "allowlist o\x07n",
       "error: unknown allowlist action `o\\x07n`; try list, on, off, add, or remove"},
      {"quit", "quit now", "bye", true},
      {"exit", "exit", "bye", true},
      {"stop", "stop", "ok: stopping", true},
      {"a second stop answers the same", "stop", "ok: stopping", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    // An empty line is a marker, not a command: it subscribes to kicks instead of running execute.
    if (s.line.empty()) {
      kicks.emplace(shared.subscribe_kicks());
      continue;
    }
    const auto reply = run(*context, s.line);
    EXPECT_EQ(reply.text, s.reply);
    EXPECT_EQ(reply.close, s.close);
  }

  // save and stop only raise flags in the control block, and those flags stay up after the steps.
  EXPECT_TRUE(shared.control()->save_now.load());
  EXPECT_TRUE(shared.control()->stop.load());
  // The kicks went out with their reasons, runs of white space made single spaces.
  auto first = kicks->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->player, alice);
  EXPECT_EQ(first->reason, "too slow");
  auto second = kicks->try_recv();
  ASSERT_TRUE(second);
  // The second kick went to bob, bound in the context to the seed-2 identity, with the default
  // reason.
  EXPECT_EQ(second->player, uuid_of_seed(2));
  EXPECT_EQ(second->reason, "kicked by an operator");
  // Only two kicks were sent, so the channel is now empty.
  EXPECT_FALSE(kicks->try_recv());
  {
    // No task holds the mutex now, so try_lock must succeed.
    auto registry = shared.identities.try_lock();
    ASSERT_TRUE(registry);
    EXPECT_EQ((*registry)->names().at("carol"), alice);
    EXPECT_FALSE((*registry)->names().contains("alice"));
    // The rename refused for its ESC character left no binding behind.
    EXPECT_FALSE((*registry)->names().contains("car\x1bol"));
    EXPECT_EQ((*registry)->identity_of(TestKey::from_seed(9).key()), alice);
    // After the rebind, the seed-9 key maps to alice and the seed-1 key maps to no identity.
    EXPECT_EQ((*registry)->identity_of(TestKey::from_seed(1).key()), std::nullopt);
    // The rebind marks alice as dirty in the registry.
    EXPECT_TRUE((*registry)->dirty().contains(alice));
  }
  EXPECT_EQ(logs.count("INFO vossik_server::rcon: kicked over RCON player=alice reason=too slow"), 1U);
  EXPECT_EQ(logs.count("INFO vossik_server::rcon: renamed over RCON from=alice to=carol"), 1U);
  EXPECT_EQ(logs.count("WARN vossik_server::rcon: ADMIN REBIND: an identity's root key was replaced over RCON uuid=" +
                       alice_hex + " new_root_key=" + new_key),
            1U);
  // Both stop steps log, so the line appears twice.
  EXPECT_EQ(logs.count("INFO vossik_server::rcon: stop requested over RCON"), 2U);
}

TEST(RconExecute, StatusAndModsReadTheContext) {
  auto context = make_context({{"base", "1.2.0", {}}, {"trees", "0.1.0", {}}});
  auto& shared = *context->shared;
  // note_tick_time(4500) makes the slowest tick read 4500us.
  shared.control()->tick = 812;
  shared.control()->dropped = 3;
  shared.control()->note_tick_time(4500);
  // Claiming a slot puts bob online, so status shows one of four players and his line.
  auto slot = transport::endpoint::PlayerSlot::claim(context->shared, uuid_of_seed(2), "bob");
  ASSERT_TRUE(slot);
  EXPECT_EQ(run(*context, "status").text,
            "tick 812 | players 1/4 | dropped 3 | slowest tick 4500us\n  bob (" + uuid_of_seed(2).short_hex() + ")");
  EXPECT_EQ(run(*context, "mods").text, "base 1.2.0\ntrees 0.1.0");
}

// The registry's mutex is asynchronous: a rename waits behind its holder without blocking a
// runtime worker, and a rename and a kick from several tasks at once each see a whole state.
TEST(RconExecute, RegistryCommandsWaitForTheMutex) {
  auto context = make_context();
  sync::Runtime rt(1);
  // Holding the mutex from the test thread forces the rename to wait.
  auto held = context->shared->identities.try_lock();
  ASSERT_TRUE(held);
  // These are named strings because execute keeps views into its line while it is suspended.
  const std::string line = "rename bob robert";
  auto waiting = asio::co_spawn(rt.task_executor(), execute(*context, line), asio::use_future);
  // The single worker stays free meanwhile.
  const std::string status = "status";
  auto other = asio::co_spawn(rt.task_executor(), execute(*context, status), asio::use_future);
  // status finishing while the rename waits shows that the single worker is not blocked.
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  // The 50 ms wait checks that the rename has not finished while the lock is still held.
  EXPECT_NE(waiting.wait_for(50ms), std::future_status::ready);
  // Releasing the lock lets the waiting rename resume and finish.
  held.reset();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().text, "ok: bob is now robert");
  rt.shutdown();
}

}  // namespace
}  // namespace vossik_server::rcon
