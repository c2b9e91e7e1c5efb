// asio allocates and frees coroutine frames through its own operator new/delete pair; g++
// 12 cannot see that they match once the frames are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// g++ 12 at -O1 under the sanitizers reports moved-from optionals and strings inside the channel
// and one-shot templates instantiated here as maybe uninitialized; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "server/transport/endpoint/serve.hpp"

#include "core/test_support/ed25519_keys.hpp"
#include "core/test_support/log_capture.hpp"
#include "server/transport/endpoint/memory_link.hpp"
#include "server/transport/endpoint/memory_serve_test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

namespace proto = vossik_core::proto;
namespace c = proto::client;
namespace s = proto::server;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;
using vossik_core::test_support::TestKey;
using namespace std::chrono_literals;

class FixedRandom final : public vossik_core::session::RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), std::uint8_t{0x42});
    return true;
  }
};

std::vector<std::string> names(const std::vector<proto::ServerMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(proto::name_of(m));
  return out;
}

// Leaves out what every turn of a joined player writes.
std::vector<std::string> without_state(const std::vector<proto::ServerMessage>& messages) {
  auto out = names(messages);
  std::erase(out, "PlayerState");
  return out;
}

std::string disconnect_text(const proto::ServerMessage& m) {
  const auto& reason = std::get<s::Disconnect>(m).reason;
  if (const auto* p = std::get_if<proto::disconnect::Protocol>(&reason)) return "protocol: " + p->text;
  if (const auto* k = std::get_if<proto::disconnect::Kicked>(&reason)) return "kicked: " + k->reason;
  if (const auto* f = std::get_if<proto::disconnect::ServerFull>(&reason)) {
    return "full: " + std::to_string(f->max_players);
  }
  return "other";
}

// DEBUG lines reach the capture while it lives.
struct DebugLogs {
  DebugLogs() { vossik_core::log::set_filter("debug"); }
  ~DebugLogs() { vossik_core::log::set_filter("info"); }
  DebugLogs(const DebugLogs&) = delete;
  DebugLogs& operator=(const DebugLogs&) = delete;
  vossik_core::test_support::LogCapture capture;
};

// One shared state and any number of in-memory clients, each with its connection task.
class ServeRig {
 public:
  explicit ServeRig(std::uint32_t max_players = 4) {
    Startup startup;
    startup.control = std::make_shared<sim::Control>();
    startup.max_players = max_players;
    startup.material_map = vossik_core::persist::MaterialMap::identity(8);
    startup.view_radius = 8;
    startup.vertical_view_radius = 12;
    shared = Shared::create(std::move(startup));
    options.random = &random;
    options.flush_wait = 20ms;
    options.tick_period = 5ms;
  }

  // Ends every connection task still running, so that none outlives the shared state.
  ~ServeRig() {
    if (!context) return;
    for (auto& client : clients) {
      client->link->close_by_client();
      client->link->finish_inbound();
    }
    for (int i = 0; i < 20; ++i) {
      turns(2);
      for (auto& client : clients) client->link->take();
    }
  }

  struct Client {
    std::shared_ptr<memory::Link> link = std::make_shared<memory::Link>();
    std::optional<std::expected<void, frame::FrameError>> result;
    TestKey key;
    PlayerUuid uuid() const { return key.uuid(); }
  };

  Client& connect(std::uint8_t seed = 1) {
    auto& client = *clients.emplace_back(std::make_unique<Client>());
    client.key = TestKey::from_seed(seed);
    asio::co_spawn(io, testing::serve_memory(memory::Connection(client.link), shared, options),
                   [&client](std::exception_ptr, std::expected<void, frame::FrameError> r) { client.result = r; });
    settle();
    return client;
  }

  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // Lets a few turns run.
  void turns(int n = 3) {
    io.restart();
    io.run_for(options.tick_period * n);
    settle();
  }

  // Hello and the signed AuthResponse; answers what followed the challenge.
  std::vector<proto::ServerMessage> login(Client& client, const std::string& name) {
    client.link->open_stream();
    client.link->send(c::Hello{proto::PROTOCOL_VERSION, client.key.pk, name});
    settle();
    auto hello = client.link->take();
    EXPECT_EQ(names(hello), (std::vector<std::string>{"ServerHello", "AuthChallenge"}));
    if (hello.size() != 2) return hello;
    const auto& challenge = std::get<s::AuthChallenge>(hello[1]).challenge;
    std::vector<std::uint8_t> message;
    const std::string_view tag = "vossik:auth-challenge:v1";
    message.insert(message.end(), tag.begin(), tag.end());
    message.insert(message.end(), challenge.begin(), challenge.end());
    message.insert(message.end(), shared->cert_fingerprint.begin(), shared->cert_fingerprint.end());
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<std::uint8_t>(proto::PROTOCOL_VERSION >> (8 * i)));
    client.link->send(c::AuthResponse{proto::Signature{client.key.sign(message)}});
    settle();
    return client.link->take();
  }
  std::vector<proto::ServerMessage> join(Client& client) {
    client.link->send(c::JoinWorld{});
    settle();
    return client.link->take();
  }
  Client& joined(std::uint8_t seed = 1, const std::string& name = "alice") {
    auto& client = connect(seed);
    login(client, name);
    join(client);
    return client;
  }
  // Answers every queued chunk request with a small blob; answers how many.
  std::vector<ChunkPos> serve_chunks() {
    std::vector<ChunkPos> out;
    for (;;) {
      auto batch = shared->take_chunk_requests();
      if (batch.empty()) return out;
      for (auto& r : batch) {
        out.push_back(r.position);
        r.reply.send(Served{{1, 2, 3}, std::nullopt, std::nullopt, {128, 128, 128}, false, std::nullopt});
      }
    }
  }

  // The tasks' runtime; a test may destroy it with the tasks still waiting.
  std::unique_ptr<asio::io_context> context = std::make_unique<asio::io_context>();
  asio::io_context& io = *context;
  FixedRandom random;
  std::shared_ptr<Shared> shared;
  ServeOptions options;
  std::vector<std::unique_ptr<Client>> clients;
};

TEST(Serve, LogsInJoinsAndLeavesQuietly) {
  vossik_core::test_support::LogCapture logs;
  ServeRig rig;
  auto& client = rig.connect();
  const auto content = rig.login(client, "alice");
  ASSERT_FALSE(content.empty());
  const auto joined = rig.join(client);
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(names(joined)[0], "Welcome");
  EXPECT_EQ(names(joined)[1], "ViewDistance") << "no SkyTable without a run-time sky";
  const auto& view = std::get<s::ViewDistance>(joined[1]);
  EXPECT_EQ(std::make_pair(view.horizontal, view.vertical), std::make_pair(std::uint8_t{8}, std::uint8_t{12}));
  EXPECT_EQ(names(joined)[2], "ViewContents");
  EXPECT_EQ(logs.count("player joined player=alice uuid=" + client.uuid().short_hex()), 1u);
  EXPECT_TRUE(rig.shared->is_online(client.uuid()));

  client.link->finish_inbound();
  rig.settle();
  ASSERT_TRUE(client.result.has_value());
  EXPECT_TRUE(client.result->has_value());
  EXPECT_FALSE(rig.shared->is_online(client.uuid()));
  EXPECT_TRUE(client.link->closed) << "the connection ends with its stream";
  EXPECT_EQ(client.link->close_reason, "disconnected");
  EXPECT_FALSE(client.link->outbound_finished) << "a client that left is not flushed";
}

TEST(Serve, AMessageTooLargeForAFrameIsDroppedWithAWarningAndTheConnectionStays) {
  vossik_core::test_support::LogCapture logs;
  ServeRig rig;
  auto& client = rig.joined();
  client.link->take();
  s::EntitiesAdded huge;
  huge.entities.resize(2);
  huge.entities[0].nametag = std::string(proto::MAX_MESSAGE, 'n');
  rig.shared->push_entity_messages(client.uuid(), std::vector<proto::ServerMessage>{huge, s::EntitiesRemoved{{7}}});
  rig.turns();
  const auto after = without_state(client.link->take());
  EXPECT_EQ(after, std::vector<std::string>{"EntitiesRemoved"}) << "what followed still went out";
  EXPECT_EQ(logs.count("dropped a message too large for a frame player=alice message=EntitiesAdded"), 1U);
  EXPECT_FALSE(client.result.has_value()) << "the connection goes on";
  EXPECT_TRUE(rig.shared->is_online(client.uuid()));
}

// A client that takes little: what waits in its outbox goes out a share a turn, as far as the
// client has room, and the rest follows on later turns as it reads, every message once and in
// its order; its notices and state do not wait for it.
TEST(Serve, BulkBeyondATurnsShareGoesOutOnLaterTurnsInOrderWhileTheClientsOwnDoNot) {
  ServeRig rig;
  auto& client = rig.joined();
  client.link->take();
  client.link->window = 256 * 1024;  // a ceiling of 192 KiB on what the client has not read
  // 40 removals of 2,000 large ids each, some 18 KB apiece: 720 KB in all, numbered in order.
  constexpr std::uint64_t messages = 40, ids = 2000, first_id = std::uint64_t{1} << 62;
  for (std::uint64_t i = 0; i < messages; ++i) {
    s::EntitiesRemoved removed;
    for (std::uint64_t j = 0; j < ids; ++j) removed.ids.push_back(first_id + i * ids + j);
    ASSERT_FALSE(rig.shared->push_entity_messages(client.uuid(), proto::ServerMessage(std::move(removed))));
  }
  std::vector<std::uint64_t> seen;
  std::size_t notices = 0;
  const auto read = [&] {
    for (const auto& m : client.link->take()) {
      if (const auto* r = std::get_if<s::EntitiesRemoved>(&m)) seen.insert(seen.end(), r->ids.begin(), r->ids.end());
      if (std::holds_alternative<s::Chat>(m)) ++notices;
    }
  };
  const auto unread = [&] { return client.link->outbound.size() - client.link->outbound_read; };
  rig.turns(4);
  EXPECT_GT(unread(), 0U);
  EXPECT_LE(unread(), 192 * 1024 + 20'000) << "the ceiling and the one message that crossed it";
  EXPECT_TRUE(rig.shared->outbox_behind(client.uuid())) << "the rest waits";

  // Nothing read: the bulk waits, the notice does not.
  const auto before = unread();
  rig.shared->tell(client.uuid(), "still here");
  rig.turns(4);
  EXPECT_LT(unread() - before, 4096U) << "no more bulk went out";
  read();
  EXPECT_EQ(notices, 1U) << "the notice went out beside the waiting bulk";
  EXPECT_GT(seen.size(), 0U);
  EXPECT_LT(seen.size(), messages * ids);

  for (int turn = 0; turn < 100 && seen.size() < messages * ids; ++turn) {
    rig.turns(1);
    read();
  }
  ASSERT_EQ(seen.size(), messages * ids) << "nothing lost";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "nothing reordered";
  EXPECT_FALSE(rig.shared->outbox_behind(client.uuid()));
}

// A view that changes twice while the client has not yet taken its last contents goes out
// once more, as it is then: the second change is never sent on its own.
TEST(Serve, AViewChangedTwiceWhileItsLastContentsWaitIsSentOnceTheNewest) {
  ServeRig rig;
  auto& client = rig.joined();
  client.link->take();
  client.link->window = 256 * 1024;
  // Some 360 KB of removals, large ids taking 9 bytes each: more than the client has room for.
  for (std::uint64_t i = 0; i < 20; ++i) {
    s::EntitiesRemoved removed;
    for (std::uint64_t j = 0; j < 2000; ++j) removed.ids.push_back((std::uint64_t{1} << 62) + i * 2000 + j);
    ASSERT_FALSE(rig.shared->push_entity_messages(client.uuid(), proto::ServerMessage(std::move(removed))));
  }
  const auto give = [&](std::string detail) {
    vossik_core::inventory::Stack stack{5, 1, {}, {}, std::move(detail)};
    ASSERT_EQ(rig.shared->give(client.uuid(), vossik_core::inventory::slots::MAIN, std::nullopt, stack), 0U);
  };
  give("a");
  rig.turns(2);  // the view with "a" waits behind the removals the client has not read
  give("b");
  rig.turns(2);
  give("c");
  std::vector<std::size_t> filled;  // the filled slots of each main view the client got
  for (int turn = 0; turn < 100 && (filled.empty() || filled.back() < 3); ++turn) {
    rig.turns(1);
    for (const auto& m : client.link->take()) {
      const auto* v = std::get_if<s::ViewContents>(&m);
      if (v == nullptr || v->view != vossik_core::inventory::slots::MAIN) continue;
      filled.push_back(static_cast<std::size_t>(
          std::count_if(v->slots.begin(), v->slots.end(), [](const auto& slot) { return slot.has_value(); })));
    }
  }
  EXPECT_EQ(filled, (std::vector<std::size_t>{1, 3}));
}

// A slow client's outbox stays full from turn to turn while sounds, refused chat, abilities
// and selections keep coming and entity messages overflow it now and then: the item given to
// the player still reaches its client, and a dialog shown and then closed is closed there. The
// control runs the same without the flood.
TEST(Serve, WhatTheServerCountsAsSentReachesASlowClientThroughAFloodThatOverflowsItsOutbox) {
  for (const bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "under the flood" : "without it (the control)");
    ServeRig rig;
    auto& client = rig.joined();
    client.link->take();
    client.link->window = 256 * 1024;
    const PlayerUuid player = client.uuid();
    ASSERT_FALSE(rig.shared->push_entity_messages(player, s::ShowDialog{"m:shown", {}, false}));
    // Some 360 KB of removals: more than the client has room for, so the rest waits.
    for (std::uint64_t i = 0; i < 20; ++i) {
      s::EntitiesRemoved removed;
      for (std::uint64_t j = 0; j < 2000; ++j) removed.ids.push_back((std::uint64_t{1} << 62) + i * 2000 + j);
      ASSERT_FALSE(rig.shared->push_entity_messages(player, proto::ServerMessage(std::move(removed))));
    }
    vossik_core::inventory::Stack stack{5, 1, {}, {}, std::string("given")};
    ASSERT_EQ(rig.shared->give(player, vossik_core::inventory::slots::MAIN, std::nullopt, stack), 0U);
    bool item = false;
    std::vector<std::string> dialog;  // the messages of form "m:shown" the client got, in order
    const auto read = [&] {
      for (const auto& m : client.link->take()) {
        if (const auto* v = std::get_if<s::ViewContents>(&m); v != nullptr && v->view == "player:main") {
          item = item || std::any_of(v->slots.begin(), v->slots.end(),
                                     [](const auto& slot) { return slot && slot->detail == "given"; });
        }
        if (const auto* show = std::get_if<s::ShowDialog>(&m); show != nullptr && show->form == "m:shown") {
          dialog.emplace_back("show");
        }
        if (const auto* close = std::get_if<s::CloseDialog>(&m); close != nullptr && close->form == "m:shown") {
          dialog.emplace_back("close");
        }
      }
    };
    for (int turn = 0; turn < 400 && !(item && !dialog.empty() && dialog.back() == "close"); ++turn) {
      if (turn == 2) rig.shared->push_entity_messages(player, s::CloseDialog{"m:shown"});
      if (flood) {
        for (int i = 0; i < 4; ++i) rig.shared->push_entity_messages(player, s::PlaySound{"m:step", {}, 8, 1, {}});
        rig.shared->push_entity_messages(player, s::Chat{std::nullopt, "a mod refused that message"});
        rig.shared->push_entity_messages(player, s::Abilities{});
        rig.shared->push_entity_messages(player, s::SlotSelected{static_cast<std::uint16_t>(turn % 9)});
        if (turn % 5 == 0) {
          std::vector<proto::ServerMessage> overflow(MAX_ENTITY_MESSAGES + 1, s::EntitiesRemoved{});
          rig.shared->push_entity_messages(player, std::move(overflow));
        }
      }
      rig.turns(1);
      // A slow reader: it takes what came only every fourth turn.
      if (turn % 4 == 3) read();
    }
    EXPECT_TRUE(item) << "the given item reached the client's main view";
    EXPECT_EQ(dialog, (std::vector<std::string>{"show", "close"})) << "the dialog is closed on the client";
  }
}

// However a client finishes its stream, before its first frame, inside a frame or in the
// world, its connection is closed at once with code 0 and "disconnected", nothing written
// first, the player gone, and one DEBUG line.
TEST(Serve, AClientThatFinishesItsStreamIsClosedAtOnce) {
  struct Case {
    const char* name;
    bool joined;
    std::vector<std::uint8_t> bytes;  // sent before the stream is finished
  };
  const Case cases[] = {
      {"before its first frame", false, {}},
      {"inside a length", false, {0, 0}},
      {"inside a payload", false, {0, 0, 0, 9, 1, 2}},
      {"in the world, between frames", true, {}},
      {"in the world, inside a payload", true, {0, 0, 0, 9, 1, 2}},
  };
  for (const Case& c : cases) {
    DebugLogs debug;
    auto& logs = debug.capture;
    ServeRig rig;
    rig.options.login_deadline = std::chrono::hours(1);
    auto& client = c.joined ? rig.joined() : rig.connect();
    if (!c.joined) client.link->open_stream();
    rig.settle();
    client.link->take();
    client.link->send_bytes(c.bytes);
    client.link->finish_inbound();
    rig.settle();
    ASSERT_TRUE(client.result.has_value()) << c.name;
    EXPECT_TRUE(client.result->has_value()) << c.name;
    for (const auto& m : client.link->take()) {
      EXPECT_FALSE(std::holds_alternative<s::Disconnect>(m)) << c.name << ": nothing is said to a client that left";
    }
    EXPECT_TRUE(client.link->closed) << c.name;
    EXPECT_EQ(client.link->close_reason, "disconnected") << c.name;
    EXPECT_FALSE(rig.shared->is_online(client.uuid())) << c.name;
    EXPECT_EQ(logs.count("DEBUG vossik_server::transport::endpoint: connection closed"), 1u) << c.name;
  }
}

// A client that logged in has the same time again, from its login, to join; until it joins,
// frames are held to the bound of the largest message valid before the join, so a full
// ContentRequest is served and anything larger is refused unread. The frame after a
// JoinWorld is read with the world's bound.
TEST(Serve, ALoggedInClientMustJoinInTimeAndIsHeldToThePreJoinBoundUntilThen) {
  using namespace std::chrono_literals;
  // 150 hashes: a valid request of 4,803 bytes, over the bound before login.
  const proto::ClientMessage large = c::ContentRequest{decltype(c::ContentRequest::hashes)(150)};
  ASSERT_GT(proto::encode_client_message(large).size(), vossik_core::session::PRE_LOGIN_FRAME_LIMIT);
  const proto::ClientMessage full = c::ContentRequest{decltype(c::ContentRequest::hashes)(1024)};
  const proto::ClientMessage over = c::ContentRequest{decltype(c::ContentRequest::hashes)(1025)};
  {
    // Half the deadline goes before the login, and the client is looked at once the deadline
    // from its connection is over but the one from its login is not. The deadline is a timer
    // of the real clock: a round in which a busy machine held the test's thread so long that
    // the login came late, or the look came past the deadline from the login, shows nothing
    // and is run again. The disconnection after it needs only the time to have passed.
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds deadline{1000};
    bool shown = false;
    for (int round = 0; round < 20 && !shown; ++round) {
      ServeRig rig;
      rig.options.login_deadline = deadline;
      auto& client = rig.connect();
      const auto connected = Clock::now();  // the server's timer started before this
      rig.io.restart();
      rig.io.run_for(deadline / 2);
      if (Clock::now() - connected > deadline * 6 / 10) continue;
      const auto logging_in = Clock::now();  // the login's timer starts after this
      ASSERT_FALSE(rig.login(client, "late").empty());
      rig.io.restart();
      rig.io.run_until(connected + deadline + 100ms);
      if (Clock::now() - logging_in >= deadline - 100ms) continue;
      shown = true;
      EXPECT_FALSE(client.result.has_value()) << "the deadline counts again from the login";
      rig.io.restart();
      rig.io.run_for(deadline + 100ms);
      rig.settle();
      ASSERT_TRUE(client.result.has_value());
      EXPECT_TRUE(client.result->has_value());
      const auto out = client.link->take();
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(disconnect_text(out.back()), "protocol: login did not finish within 30 seconds");
      EXPECT_TRUE(client.link->closed);
      EXPECT_EQ(client.link->close_reason, "disconnected");
    }
    EXPECT_TRUE(shown) << "no round kept the test's thread to time";
  }
  {
    DebugLogs debug;
    auto& logs = debug.capture;
    ServeRig rig;
    auto& client = rig.connect();
    rig.login(client, "eager");
    client.link->send(full);
    client.link->send(large);
    rig.settle();
    rig.turns(4);
    EXPECT_EQ(logs.count("content requested asked=1024 accepted=0"), 1u);
    EXPECT_EQ(logs.count("content requested asked=150 accepted=0"), 1u);
    EXPECT_FALSE(client.result.has_value()) << "valid requests before the join are served";
    client.link->send(over);
    rig.settle();
    const auto out = client.link->take();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(disconnect_text(out.back()), "protocol: peer declared a 32803-byte message, over the 32771-byte limit");
  }
  {
    DebugLogs debug;
    auto& logs = debug.capture;
    ServeRig rig;
    // A deadline a busy machine does not reach before the join, and turns well past it after.
    rig.options.login_deadline = 1s;
    auto& client = rig.connect();
    rig.login(client, "joined");
    // Sent together: the request comes after the join and is read with the world's bound.
    client.link->send(c::JoinWorld{});
    client.link->send(large);
    rig.settle();
    rig.turns(240);
    EXPECT_FALSE(client.result.has_value()) << "in the world there is no deadline";
    EXPECT_EQ(logs.count("content requested asked=150 accepted=0"), 1u);
    const auto out = names(client.link->take());
    EXPECT_EQ(std::find(out.begin(), out.end(), "Disconnect"), out.end());
    EXPECT_TRUE(rig.shared->is_online(client.uuid()));
  }
}

TEST(Serve, ViewDistanceRepliesWithTheGrantedRadii) {
  ServeRig rig;
  auto& client = rig.joined();
  struct Case {
    std::uint8_t h, v, want_h, want_v;
  };
  for (const auto& c : {Case{0, 0, 1, 1}, Case{200, 200, 8, 12}}) {
    client.link->take();
    client.link->send(c::ViewDistance{c.h, c.v});
    rig.settle();
    const auto out = client.link->take();
    auto it =
        std::find_if(out.begin(), out.end(), [](const auto& m) { return std::holds_alternative<s::ViewDistance>(m); });
    ASSERT_NE(it, out.end());
    const auto& v = std::get<s::ViewDistance>(*it);
    EXPECT_EQ(std::make_pair(v.horizontal, v.vertical), std::make_pair(c.want_h, c.want_v));
  }
}

TEST(Serve, FrameErrorsAreToldThenClosed) {
  struct Case {
    const char* name;
    bool logged_in;
    std::vector<std::uint8_t> bytes;
    std::string told;
    frame::FrameError::Kind kind;
  };
  const auto over = frame::encode_length(1'048'577);
  const auto over_login = frame::encode_length(4097);
  const Case cases[] = {
      {"empty frame", true, {0, 0, 0, 0}, "protocol: peer declared an empty message", frame::FrameError::Kind::Empty},
      {"over the frame limit",
       true,
       {over.begin(), over.end()},
       "protocol: peer declared a 1048577-byte message, over the 1048576-byte limit",
       frame::FrameError::Kind::TooLarge},
      {"over the login limit",
       false,
       {over_login.begin(), over_login.end()},
       "protocol: peer declared a 4097-byte message, over the 4096-byte limit",
       frame::FrameError::Kind::TooLarge},
      {"undecodable",
       true,
       {0, 0, 0, 1, 0xEE},
       "protocol: " + proto::ProtocolError::malformed().message(),
       frame::FrameError::Kind::Protocol},
  };
  for (const auto& c : cases) {
    ServeRig rig;
    auto& client = c.logged_in ? rig.joined() : rig.connect();
    if (!c.logged_in) client.link->open_stream();
    client.link->take();
    client.link->send_bytes(c.bytes);
    rig.settle();
    auto out = client.link->take();
    rig.turns(10);
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(disconnect_text(out.back()), c.told) << c.name;
    ASSERT_TRUE(client.result.has_value()) << c.name;
    ASSERT_FALSE(client.result->has_value()) << c.name;
    EXPECT_EQ(client.result->error().kind(), c.kind) << c.name;
    EXPECT_TRUE(client.link->closed) << c.name;
    EXPECT_EQ(client.link->close_reason, "disconnected") << c.name;
    EXPECT_FALSE(rig.shared->is_online(client.uuid())) << c.name;
  }
}

TEST(Serve, AKickEndsOnlyItsOwnPlayer) {
  ServeRig rig;
  auto& alice = rig.joined(1, "alice");
  auto& bob = rig.joined(2, "bob");
  alice.link->take();
  rig.shared->kick(bob.uuid(), "enough");
  rig.settle();
  rig.turns(10);
  EXPECT_FALSE(alice.result.has_value());
  ASSERT_TRUE(bob.result.has_value());
  EXPECT_TRUE(bob.result->has_value());
  auto told = bob.link->take();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(disconnect_text(told.back()), "kicked: enough");
  EXPECT_TRUE(bob.link->closed);
  EXPECT_TRUE(rig.shared->is_online(alice.uuid()));
  EXPECT_FALSE(rig.shared->is_online(bob.uuid()));
}

TEST(Serve, ARefusedClaimSaysTheServerIsFull) {
  vossik_core::test_support::LogCapture logs;
  ServeRig rig(1);
  auto& client = rig.connect();
  rig.login(client, "alice");
  // Another connection takes the last place between the login and the join.
  auto other = PlayerSlot::claim(rig.shared, TestKey::from_seed(9).uuid(), "other");
  ASSERT_TRUE(other);
  const auto out = rig.join(client);
  rig.turns(10);
  ASSERT_EQ(names(out), (std::vector<std::string>{"Disconnect"}));
  EXPECT_EQ(disconnect_text(out[0]), "full: 1");
  ASSERT_TRUE(client.result.has_value());
  EXPECT_TRUE(client.result->has_value());
  EXPECT_TRUE(client.link->closed);
  EXPECT_EQ(logs.count("player joined"), 0u);
}

TEST(Serve, ALoginThatDoesNotFinishInTimeIsClosed) {
  for (const bool stream : {false, true}) {
    ServeRig rig;
    rig.options.login_deadline = 20ms;
    auto& client = rig.connect();
    if (stream) {
      client.link->open_stream();
      client.link->send(c::Hello{proto::PROTOCOL_VERSION, client.key.pk, "slow"});
    }
    rig.io.restart();
    rig.io.run_for(200ms);
    ASSERT_TRUE(client.result.has_value()) << stream;
    EXPECT_TRUE(client.result->has_value()) << stream;
    EXPECT_TRUE(client.link->closed) << stream;
    if (stream) {
      const auto out = client.link->take();
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(disconnect_text(out.back()), "protocol: login did not finish within 30 seconds");
      EXPECT_EQ(client.link->close_reason, "disconnected");
    } else {
      EXPECT_EQ(client.link->close_reason, "login did not finish within 30 seconds");
    }
  }
}

TEST(Serve, BroadcastsReachOnlyPlayersInTheWorldAndTheDomain) {
  ServeRig rig;
  auto& in_world = rig.joined(1, "alice");
  auto& logging_in = rig.connect(2);
  rig.login(logging_in, "bob");
  in_world.link->take();
  rig.shared->broadcast(s::Chat{std::nullopt, "to all"});
  rig.shared->broadcast_in("nether", s::Chat{std::nullopt, "to the nether"});
  rig.shared->broadcast_in("overworld", s::Chat{std::nullopt, "to the overworld"});
  rig.settle();
  std::vector<std::string> texts;
  for (const auto& m : in_world.link->take()) {
    if (const auto* chat = std::get_if<s::Chat>(&m)) texts.push_back(chat->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"to all", "to the overworld"}));
  EXPECT_TRUE(without_state(logging_in.link->take()).empty());
}

TEST(Serve, ADomainChangeSendsDomainThenSkyThenChunksWithoutForgetting) {
  ServeRig rig;
  auto& client = rig.joined();
  rig.turns();
  rig.serve_chunks();
  rig.turns();
  auto before = names(client.link->take());
  ASSERT_NE(std::find(before.begin(), before.end(), "Chunk"), before.end());
  {
    auto table = rig.shared->player_table();
    std::lock_guard lock(table->mutex);
    auto& record = table->records.at(client.uuid());
    record.domain = "nether";
    record.chunk = ChunkPos{40, 0, 0};
  }
  rig.turns();
  rig.serve_chunks();
  rig.turns();
  auto after = without_state(client.link->take());
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0], "Domain");
  EXPECT_EQ(after[1], "SkyTable");
  EXPECT_EQ(std::count(after.begin(), after.end(), "ForgetChunk"), 0);
  EXPECT_NE(std::find(after.begin(), after.end(), "Chunk"), after.end());
}

TEST(Serve, TwoConnectionsOfOneIdentityStayUntilTheLastLeaves) {
  ServeRig rig;
  auto& first = rig.joined(1, "alice");
  auto& second = rig.joined(1, "alice");
  EXPECT_EQ(rig.shared->online(), 2u);
  EXPECT_FALSE(first.result.has_value());
  first.link->finish_inbound();
  rig.settle();
  EXPECT_TRUE(first.result.has_value());
  EXPECT_TRUE(rig.shared->is_online(second.uuid()));
  second.link->finish_inbound();
  rig.settle();
  EXPECT_FALSE(rig.shared->is_online(second.uuid()));
}

TEST(Serve, RefusedPlacementsWarnAtMostOnceASecond) {
  vossik_core::test_support::LogCapture logs;
  ServeRig rig;
  auto& client = rig.joined();
  for (std::size_t i = 0; i < INPUT_QUEUE_CAPACITY + 50; ++i) {
    client.link->send(c::Place{vossik_core::coords::SubNodePos{0, 0, 0}, 1, 0, {0, 0, 0}, std::nullopt, {}});
    if (i % 60 == 0) rig.settle();
  }
  rig.settle();
  EXPECT_EQ(logs.count("placement queue is full; dropping a placement"), 1u);
  EXPECT_EQ(rig.shared->drain_placements().size(), INPUT_QUEUE_CAPACITY);
}

// The runtime is torn down with connection tasks waiting everywhere they can: in the select
// (idle in the world, or waiting for the stream), inside a write the client never reads, for
// the identity registry's lock, inside flush_and_close; and their readers in a stream read, a
// channel push and at the login gate. Everything goes with the runtime: the tasks, their
// readers, their links and, once the test lets go of it, the shared state.
TEST(Serve, TearingTheRuntimeDownDropsEveryWaitingTask) {
  ServeRig rig;
  rig.options.flush_wait = std::chrono::hours(1);
  rig.options.login_deadline = std::chrono::hours(1);
  // In the world, idle: the task in its select, the reader in a stream read.
  auto& idle = rig.joined(1, "idle");
  // Connected, no stream yet.
  auto& streamless = rig.connect(2);
  // In the world, never reading: the task inside a write, the reader in a channel push.
  auto& stuck = rig.joined(3, "stuck");
  stuck.link->window = 0;
  rig.shared->broadcast(s::Chat{std::nullopt, "fill the window"});
  for (std::size_t i = 0; i < INBOUND_CAPACITY + 8; ++i) stuck.link->send(c::Chat{"x"});
  rig.settle();
  EXPECT_FALSE(stuck.link->pending_writes.empty());
  EXPECT_LT(stuck.link->inbound_read, stuck.link->inbound.size()) << "the reader holds back";
  // Kicked, its client not acknowledging: the task inside flush_and_close.
  auto& kicked = rig.joined(4, "kicked");
  kicked.link->acknowledge = false;
  rig.shared->kick(kicked.uuid(), "bye");
  rig.settle();
  EXPECT_FALSE(kicked.link->pending_finish.empty());
  // Logging in while the registry is locked: the task waits for the lock, the reader at the
  // login gate after its two frames.
  auto registry = rig.shared->identities.try_lock();
  ASSERT_TRUE(registry);
  auto& gated = rig.connect(5);
  gated.link->open_stream();
  for (int i = 0; i < 3; ++i) gated.link->send(c::Hello{proto::PROTOCOL_VERSION, gated.key.pk, "gated"});
  rig.settle();
  EXPECT_LT(gated.link->inbound_read, gated.link->inbound.size()) << "the third frame is not read";
  EXPECT_EQ(rig.shared->online(), 3u);

  std::vector<std::weak_ptr<memory::Link>> links;
  for (auto& client : rig.clients) {
    links.push_back(client->link);
    client->link.reset();
  }
  rig.context.reset();

  for (const auto* client : {&idle, &streamless, &stuck, &kicked, &gated}) {
    EXPECT_FALSE(client->result.has_value()) << "no task was resumed";
  }
  for (const auto& link : links) EXPECT_TRUE(link.expired()) << "a task or reader kept its link";
  EXPECT_EQ(rig.shared->online(), 0u) << "the players left with their tasks";
  registry.reset();
  EXPECT_TRUE(rig.shared->identities.try_lock().has_value()) << "the dropped waiter handed the lock on";
  std::weak_ptr<Shared> shared = rig.shared;
  rig.shared.reset();
  EXPECT_TRUE(shared.expired()) << "a task kept the shared state";
}

// Streams the whole window of a joined client: turns and answers until nothing more is asked.
// Answers the positions of the chunks written.
std::set<ChunkPos> stream_window(ServeRig& rig, ServeRig::Client& client) {
  std::set<ChunkPos> written;
  int quiet = 0;
  for (int i = 0; i < 2000 && quiet < 3; ++i) {
    rig.turns(1);
    quiet = rig.serve_chunks().empty() ? quiet + 1 : 0;
    rig.turns(1);
    for (const auto& m : client.link->take()) {
      if (const auto* chunk = std::get_if<s::Chunk>(&m)) written.insert(chunk->pos);
    }
  }
  return written;
}

// A client that falls more than the channel's 1,024 items behind the broadcasts has lost them,
// a block change among them: it is sent every chunk again, so that what changed reaches it.
TEST(Serve, AClientPushedPastTheBroadcastBufferGetsEveryChunkAgain) {
  vossik_core::test_support::LogCapture logs;
  ServeRig rig;
  auto& client = rig.joined();
  client.link->send(c::ViewDistance{2, 1});
  rig.settle();
  const auto first = stream_window(rig, client);
  ASSERT_FALSE(first.empty());
  const ChunkPos changed = *first.begin();

  // The task takes the first item at once; the change and the next 1,100 items wait for it.
  rig.shared->broadcast(s::Chat{std::nullopt, "first"});
  rig.shared->broadcast(s::BlockChanged{proto::edit::Block{changed.origin(), 5}, std::nullopt});
  for (int i = 0; i < 1100; ++i) rig.shared->broadcast(s::Chat{std::nullopt, "noise"});
  rig.settle();
  EXPECT_EQ(logs.count("client fell behind the broadcast stream missed=77"), 1u);
  std::size_t chats = 0;
  for (const auto& m : client.link->take()) {
    EXPECT_FALSE(std::holds_alternative<s::BlockChanged>(m)) << "the change was lost";
    chats += std::holds_alternative<s::Chat>(m) ? 1 : 0;
  }
  EXPECT_EQ(chats, 1u + 1024u) << "the first item and all the channel still kept";

  const auto again = stream_window(rig, client);
  EXPECT_EQ(again, first) << "every chunk the client held is sent again";
}

// A world of whole blocks for the catch-up test: each chunk's bytes list its non-air blocks
// (x, y, z as 32-bit words, then the material), and a client's copy is rebuilt from the Chunk
// and BlockChanged messages it was written, as a client would.
using LagBlocks = std::map<vossik_core::coords::BlockPos, std::uint16_t>;

struct LagWorld {
  LagBlocks blocks;

  [[nodiscard]] LagBlocks in(ChunkPos c) const {
    LagBlocks out;
    for (const auto& [pos, material] : blocks) {
      if (ChunkPos{pos.x >> 4, pos.y >> 4, pos.z >> 4} == c) out.emplace(pos, material);
    }
    return out;
  }
  [[nodiscard]] std::vector<std::uint8_t> bytes(ChunkPos c) const {
    std::vector<std::uint8_t> out;
    const auto put = [&out](std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const auto& [pos, material] : in(c)) {
      for (std::int32_t v : {pos.x, pos.y, pos.z}) put(static_cast<std::uint32_t>(v), 4);
      put(material, 2);
    }
    return out;
  }
  static LagBlocks read(const std::vector<std::uint8_t>& bytes) {
    LagBlocks out;
    const auto get = [&bytes](std::size_t at, int n) {
      std::uint32_t v = 0;
      for (int i = 0; i < n; ++i) v |= std::uint32_t{bytes[at + static_cast<std::size_t>(i)]} << (8 * i);
      return v;
    };
    for (std::size_t at = 0; at + 14 <= bytes.size(); at += 14) {
      const vossik_core::coords::BlockPos pos{static_cast<std::int32_t>(get(at, 4)),
                                              static_cast<std::int32_t>(get(at + 4, 4)),
                                              static_cast<std::int32_t>(get(at + 8, 4))};
      out.emplace(pos, static_cast<std::uint16_t>(get(at + 12, 2)));
    }
    return out;
  }
  // Changes one block and tells the players.
  void change(Shared& shared, vossik_core::coords::BlockPos pos, std::uint16_t material) {
    if (material == 0) {
      blocks.erase(pos);
    } else {
      blocks.insert_or_assign(pos, material);
    }
    shared.broadcast(s::BlockChanged{proto::edit::Block{pos, material}, std::nullopt});
  }
  // Answers every queued request from the world as it is now, summaries with a token; answers
  // how many full chunks were asked for.
  std::size_t serve(Shared& shared) const {
    std::size_t full = 0;
    for (;;) {
      auto batch = shared.take_chunk_requests();
      if (batch.empty()) return full;
      for (auto& r : batch) {
        full += r.level ? 0 : 1;
        r.reply.send(Served{r.level ? std::vector<std::uint8_t>{9} : bytes(r.position),
                            std::nullopt,
                            std::nullopt,
                            {128, 128, 128},
                            false,
                            std::nullopt});
      }
    }
  }
};

// What a client holds: its chunks' blocks, from the messages written to it.
struct LagCopy {
  std::map<ChunkPos, LagBlocks> chunks;

  void take(std::vector<proto::ServerMessage> messages) {
    for (auto& m : messages) {
      if (auto* chunk = std::get_if<s::Chunk>(&m)) {
        chunks.insert_or_assign(chunk->pos, LagWorld::read(chunk->blob));
      } else if (const auto* forget = std::get_if<s::ForgetChunk>(&m)) {
        chunks.erase(forget->pos);
      } else if (const auto* changed = std::get_if<s::BlockChanged>(&m)) {
        const auto& edit = std::get<proto::edit::Block>(changed->edit);
        auto held = chunks.find(chunk_of(changed->edit));
        if (held == chunks.end()) continue;  // a change to a chunk the client does not hold
        if (edit.material == 0) {
          held->second.erase(edit.pos);
        } else {
          held->second.insert_or_assign(edit.pos, edit.material);
        }
      }
    }
  }
};

// A client that misses 2,000 broadcast items, a fifth of them block changes all over its
// window, while the first chunks it asked for are answered but not yet written: it is sent its
// window again, those answers too once they arrive, and ends up with every block of every
// chunk of its window as the world has it. The WARN line names the player.
TEST(Serve, AClientThatMissedBroadcastsEndsWithItsWindowAsTheWorldHasIt) {
  vossik_core::test_support::LogCapture logs;
  ServeRig rig;
  // Turns far enough apart that the missed items are taken before the next turn.
  rig.options.tick_period = 50ms;
  auto& client = rig.joined(1, "laggard");
  client.link->send(c::ViewDistance{2, 1});
  rig.settle();
  const auto spawn = rig.shared->spawn();
  const ChunkPos centre{spawn.x >> 4, spawn.y >> 4, spawn.z >> 4};
  std::set<ChunkPos> window;
  {
    stream::Streamer fresh("overworld", centre, 2, 1);
    for (const auto& p : fresh.next_needed(100'000)) window.insert(p);
  }
  ASSERT_GT(window.size(), 11u) << "more than one allowance of requests";

  LagWorld world;
  std::minstd_rand rng(76);
  const std::vector<ChunkPos> chunks(window.begin(), window.end());
  const auto somewhere = [&] {
    const ChunkPos c = chunks[std::uniform_int_distribution<std::size_t>(0, chunks.size() - 1)(rng)];
    std::uniform_int_distribution<std::int32_t> in_chunk(0, 15);
    return vossik_core::coords::BlockPos{c.x * 16 + in_chunk(rng), c.y * 16 + in_chunk(rng), c.z * 16 + in_chunk(rng)};
  };
  const auto some_material = [&] { return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 7)(rng)); };
  for (int i = 0; i < 600; ++i) world.blocks.insert_or_assign(somewhere(), static_cast<std::uint16_t>(2 + i % 6));

  // The first requests go out and are answered, not yet written.
  LagCopy copy;
  rig.turns(1);
  copy.take(client.link->take());
  world.serve(*rig.shared);

  // The first item is taken at once; the next 2,000 are lost; the last 1,024 are kept.
  std::size_t changes = 0;
  for (int i = 0; i < 1 + 2000 + 1024; ++i) {
    switch (i % 5) {
      case 0:
        world.change(*rig.shared, somewhere(), some_material());
        ++changes;
        break;
      case 1: rig.shared->broadcast(s::TimeOfDay{0.25F}); break;
      case 2:
        rig.shared->broadcast(s::ChunkLight{chunks[static_cast<std::size_t>(i) % chunks.size()], {0, 1, 2}});
        break;
      default: rig.shared->broadcast(s::Chat{std::nullopt, "noise"});
    }
  }
  rig.settle();
  EXPECT_EQ(changes, 605u);
  EXPECT_EQ(logs.count("client fell behind the broadcast stream missed=2000 player=laggard uuid=" +
                       client.uuid().short_hex()),
            1u);

  // Streaming goes on, the world changing a little as it does, until nothing more is asked.
  int quiet = 0;
  for (int i = 0; i < 400 && quiet < 3; ++i) {
    copy.take(client.link->take());
    if (i < 20) world.change(*rig.shared, somewhere(), some_material());
    const bool asked = world.serve(*rig.shared) > 0;
    rig.turns(1);
    quiet = asked ? 0 : quiet + 1;
  }
  copy.take(client.link->take());

  std::set<ChunkPos> held;
  for (const auto& [pos, blocks] : copy.chunks) held.insert(pos);
  EXPECT_EQ(held, window) << "the client holds its whole window";
  std::size_t wrong = 0;
  for (const auto& [pos, blocks] : copy.chunks) wrong += blocks == world.in(pos) ? 0 : 1;
  EXPECT_EQ(wrong, 0u) << "chunks whose blocks differ from the world's";
}

// Falling behind is logged at most once an interval per connection, each line with what was
// missed since the one before. The interval is long enough for the first three lags to fall
// within it on a loaded machine.
TEST(Serve, FallingBehindIsLoggedOnceAnIntervalWithWhatWasMissedSince) {
  vossik_core::test_support::LogCapture logs;
  ServeRig rig;
  rig.options.lag_warn_interval = 2s;
  auto& client = rig.joined();
  const auto lag = [&](std::size_t noise) {
    rig.shared->broadcast(s::Chat{std::nullopt, "first"});
    for (std::size_t i = 0; i < noise; ++i) rig.shared->broadcast(s::Chat{std::nullopt, "noise"});
    rig.settle();
    client.link->take();
  };
  lag(BROADCAST_CAPACITY + 5);
  lag(BROADCAST_CAPACITY + 7);
  lag(BROADCAST_CAPACITY + 9);
  EXPECT_EQ(logs.count("client fell behind the broadcast stream"), 1u);
  EXPECT_EQ(logs.count("client fell behind the broadcast stream missed=5"), 1u);
  std::this_thread::sleep_for(2050ms);
  lag(BROADCAST_CAPACITY + 11);
  EXPECT_EQ(logs.count("client fell behind the broadcast stream"), 2u);
  EXPECT_EQ(logs.count("client fell behind the broadcast stream missed=27"), 1u) << "7 + 9 + 11";
}

// A client that never reads keeps its task inside a write, where the task cannot take a kick:
// the kick closes the connection itself, with the kick's reason, whether the task was inside a
// write when the kick came or got stuck writing the kick's own Disconnect. Until then the task
// holds no more than it did: the reader stops at its channel and nothing more is written.
TEST(Serve, AKickClosesAClientThatNeverReads) {
  struct Case {
    const char* name;
    bool stuck_before;
  };
  for (const auto& c : {Case{"inside a write when the kick came", true}, Case{"stuck writing the Disconnect", false}}) {
    ServeRig rig;
    // One turn at the join, then none: the task waits in its select.
    rig.options.tick_period = std::chrono::hours(1);
    auto& client = rig.joined(1, "deaf");
    client.link->take();
    client.link->window = 0;
    if (c.stuck_before) {
      rig.shared->broadcast(s::Chat{std::nullopt, "never read"});
      rig.settle();
      ASSERT_FALSE(client.link->pending_writes.empty()) << c.name;
      const auto written = client.link->outbound.size();
      for (int i = 0; i < 2000; ++i) rig.shared->broadcast(s::Chat{std::nullopt, "more"});
      for (std::size_t i = 0; i < INBOUND_CAPACITY * 2; ++i) client.link->send(c::Chat{"unheard"});
      rig.settle();
      EXPECT_EQ(client.link->outbound.size(), written) << c.name << ": nothing more is written";
      EXPECT_LT(client.link->inbound_read, client.link->inbound.size()) << c.name << ": the reader holds back";
    }
    rig.shared->kick(client.uuid(), "wake up");
    for (int i = 0; i < 500 && !client.result; ++i) {
      rig.io.restart();
      rig.io.run_for(10ms);
    }
    ASSERT_TRUE(client.result.has_value()) << c.name;
    EXPECT_TRUE(client.link->closed) << c.name;
    EXPECT_EQ(client.link->close_reason, "wake up") << c.name;
    EXPECT_FALSE(rig.shared->is_online(client.uuid())) << c.name;
    rig.options.tick_period = 5ms;
  }
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
