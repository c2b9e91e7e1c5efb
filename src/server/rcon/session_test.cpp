/*
 * Runs the console listener over real loopback sockets and checks the exact bytes each side sees.
 * The RconServer fixture spawns the listener through the handle on a four-worker runtime, learns
 * the port the system chose from the bound callback, and stops the runtime after each test. Client
 * is a blocking socket on its own io_context that reads exact byte counts, whole framed messages,
 * or everything up to the close. The tests cover transcripts, the line limit, stop, pipelined
 * lines, many connections at once, a client that never reads, and which addresses the listener
 * will bind. Log lines are checked through a capture that lives for the whole test.
 */
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "server/handle/rcon_listener.hpp"
#include "server/rcon.hpp"
#include "server/rcon/test_support.hpp"
#include "server/sync/runtime.hpp"
#include "server/transport/endpoint/shared.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_server::rcon {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::TOKEN;

using vossik_core::test_support::LogCapture;

// A blocking client on its own io_context.
class Client {
 public:
  // The connect blocks, and it needs no retry: SetUp waited for the bound callback, which serve
  // calls only after listen has succeeded.
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Exactly `n` bytes, or fewer when the server closes first.
  std::string read(std::size_t n) {
    // Zero-filled to n bytes so asio::read can fill it in place; the resize then trims it to what
    // came, since an eof ends the read early and its error is swallowed here.
    std::string out(n, '\0');
    std::error_code ec;
    out.resize(asio::read(socket_, asio::buffer(out), ec));
    return out;
  }
  // One framed message, up to and including its "." line.
  std::string message() {
    std::error_code ec;
    // Messages end in "\n.\n", as frame gives them; read_until may pull bytes past the delimiter
    // into pending_, so they stay there for the next call instead of being lost.
    const std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(pending_), "\n.\n", ec);
    // On an error, usually the close, whatever was buffered is handed back and pending_ is
    // emptied.
    if (ec) return std::exchange(pending_, {});
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  // Everything until the server closes.
  std::string rest() {
    std::error_code ec;
    // Reads until the close; the eof is the expected end, and bytes left over from an earlier
    // message() come first.
    asio::read(socket_, asio::dynamic_buffer(pending_), ec);
    return std::exchange(pending_, {});
  }
  // The banner must come first, then the auth line with the shared test token; a mismatch is
  // recorded but the test goes on.
  void authenticate() {
    EXPECT_EQ(message(), frame(BANNER));
    send("auth " + TOKEN + "\n");
    EXPECT_EQ(message(), frame("ok: authenticated"));
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
};

// A listener on 127.0.0.1 with a port of the system's choosing, on a runtime of four workers.
class RconServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The promise sits behind a shared_ptr because the bound callback is copied into the
    // listener's coroutine rather than running in this frame.
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    auto port = bound->get_future();
    asio::co_spawn(runtime_.task_executor(),
                   handle::rcon_listener(*config::SocketAddr::parse("127.0.0.1:0"), context_,
                                         [bound](const tcp::endpoint& at) { bound->set_value(at.port()); }),
                   asio::detached);
    // Ten seconds bounds a listener that never binds, so the test fails instead of hanging.
    ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
    port_ = port.get();
  }
  void TearDown() override { runtime_.stop(); }

  sim::Control& control() { return *context_->shared->control(); }
  std::string status_line() {
    // The player count reads 0/4 because make_context sets the limit to 4 and connects nobody; the
    // tick is read at the moment of the call.
    return fmt::format("tick {} | players 0/4 | dropped 0 | slowest tick 0us", control().tick.load());
  }

  LogCapture logs_;
  std::shared_ptr<RconContext> context_ = testing::make_context();
  sync::Runtime runtime_{4};
  std::uint16_t port_ = 0;
};

// The banner framed: its text, then "\n.\n", 48 bytes in all as rcon_test checks.
const std::string BANNER_BYTES = "vossik rcon. first line must be: auth <token>\n.\n";

// Each case opens a fresh connection and plays its exchanges in order; an empty send only reads,
// which is how the banner is taken. Exactly e.expect.size() bytes are read, so a reply that runs
// long shows up in a later read or in rest().
TEST_F(RconServer, TranscriptsWithExactBytes) {
  struct Exchange {
    std::string send;
    std::string expect;
  };
  struct Case {
    const char* why;
    std::vector<Exchange> exchanges;
    // True when the session ends by itself after the last exchange; otherwise the test sends quit
    // and expects bye before the close.
    bool closes;
    // The session warns only when a line starting with "auth " fails, so the upper-case, bare,
    // glued and tab cases add nothing while each wrong-token case adds one.
    std::size_t bad_token_warnings = 0;
  };
  const std::string auth = "auth " + TOKEN + "\n";
  const std::string ok = "ok: authenticated\n.\n";
  const std::string status = "tick 0 | players 0/4 | dropped 0 | slowest tick 0us\n.\n";
  const std::string first = "error: authenticate first: auth <token>\n.\n";
  const std::string bad = "error: bad token\n.\n";
  const std::vector<Case> cases = {
      {"auth, status, quit", {{"", BANNER_BYTES}, {auth, ok}, {"status\n", status}, {"quit\n", "bye\n.\n"}}, true},
      {"exit closes too", {{"", BANNER_BYTES}, {auth, ok}, {"exit\n", "bye\n.\n"}}, true},
      {"white space around auth and the token",
       {{"", BANNER_BYTES}, {" \t auth    " + TOKEN + "   \r\n", ok}, {"help\n", std::string(HELP) + "\n.\n"}},
       false},
      {"blank lines get no reply, before and after auth",
       {{"", BANNER_BYTES}, {"\n \r\n\t\n" + auth, ok}, {"\n\n  \nstatus\n", status}},
       false},
      {"CR LF", {{"", BANNER_BYTES}, {"auth " + TOKEN + "\r\n", ok}, {"status\r\n", status}}, false},
      {"two status and a quit in one write",
       {{"", BANNER_BYTES}, {auth, ok}, {"status\nstatus\nquit\n", status + status + "bye\n.\n"}},
       true},
      {"a last line ended by the close is answered", {{"", BANNER_BYTES}, {auth, ok}, {"quit", "bye\n.\n"}}, true},
      {"token differs in its last byte",
       {{"", BANNER_BYTES}, {"auth " + TOKEN.substr(0, TOKEN.size() - 1) + "X\n", bad}},
       true,
       1},
      {"token one byte longer", {{"", BANNER_BYTES}, {"auth " + TOKEN + "0\n", bad}}, true, 1},
      {"upper-case AUTH", {{"", BANNER_BYTES}, {"AUTH " + TOKEN + "\n", first}}, true},
      {"auth alone", {{"", BANNER_BYTES}, {"auth\n", first}}, true},
      {"auth glued to the token", {{"", BANNER_BYTES}, {"auth" + TOKEN + "\n", first}}, true},
      {"auth, a tab, the token", {{"", BANNER_BYTES}, {"auth\t" + TOKEN + "\n", first}}, true},
      {"a command before auth", {{"", BANNER_BYTES}, {"status\n", first}}, true},
      {"invalid UTF-8 before auth", {{"", BANNER_BYTES}, {"\xff\xfe\n", first}}, true},
      {"invalid UTF-8 and NUL are answered",
       {{"", BANNER_BYTES},
        {auth, ok},
        {"kick \xff\xfe\n", "error: no player named `\xef\xbf\xbd\xef\xbf\xbd`\n.\n"},
        {std::string("kick a\0b\n", 9), "error: no player named `a\\x00b`\n.\n"},
        {std::string("\0\n", 2), "error: unknown command `\\x00`; try `help`\n.\n"},
        {"status\n", status}},
       false},
      {"a kick name holding ESC is echoed escaped",
       {{"", BANNER_BYTES}, {auth, ok}, {"kick \x1b[2J\n", "error: no player named `\\x1b[2J`\n.\n"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Taken before the case, so each case checks only the warnings it adds.
    const std::size_t warnings = logs_.count("WARN vossik_server::rcon: RCON authentication failed");
    Client client(port_);
    for (const auto& e : c.exchanges) {
      if (!e.send.empty()) client.send(e.send);
      // A last line without its line feed is ended by the close of the sending side.
      if (!e.send.empty() && e.send.back() != '\n') client.socket().shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(client.read(e.expect.size()), e.expect);
    }
    if (c.closes) {
      // An empty rest means the server shut down its side right after the last reply and wrote
      // nothing more.
      EXPECT_EQ(client.rest(), "") << "closed after the last reply";
    } else {
      client.send("quit\n");
      EXPECT_EQ(client.rest(), "bye\n.\n");
    }
    EXPECT_EQ(logs_.count("WARN vossik_server::rcon: RCON authentication failed", warnings + c.bad_token_warnings),
              warnings + c.bad_token_warnings);
  }
  // A failed authentication or a quit ends the conversation without an error, so no case may log a
  // session-ended warning.
  EXPECT_EQ(logs_.count("RCON session ended"), 0U);
}

// The reader refuses a line whose length with its line feed reaches MAX_LINE, and a full buffer
// with no line feed; the cases pin the limit at 8,192: 8,190 bytes plus the feed make 8,191 and
// are answered, 8,191 plus the feed make 8,192 and end the session.
TEST_F(RconServer, LinesOf8192BytesCloseWithoutAReply) {
  struct Case {
    const char* why;
    std::string bytes;
    bool answered;
  };
  // Pads "status" with spaces up to the given size; trimming strips the padding, so a line that is
  // accepted runs status.
  const auto padded = [](std::size_t size) { return "status" + std::string(size - 6, ' '); };
  // The 9,000-byte case holds no line feed at all: the buffer fills to MAX_LINE and the reader
  // gives up without reading the rest.
  const std::vector<Case> cases = {
      {"8,190 bytes and a line feed", padded(8190) + "\n", true},
      {"8,191 bytes and a line feed", padded(8191) + "\n", false},
      {"8,192 bytes without a line feed", padded(8192), false},
      {"8,192 bytes that hold no line", std::string(9000, 'x'), false},
  };
  std::size_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Client client(port_);
    client.authenticate();
    client.send(c.bytes);
    if (c.answered) {
      EXPECT_EQ(client.message(), frame(status_line()));
      client.send("quit\n");
      EXPECT_EQ(client.rest(), "bye\n.\n");
    } else {
      std::error_code ec;
      // The session may already have closed, so the write's error is kept and ignored; the empty
      // rest shows this line was never answered.
      asio::write(client.socket(), asio::buffer("status\n", 7), ec);  // may meet the close
      EXPECT_EQ(client.rest(), "");
      ++ended;
      // The server logs the peer's address, which is this client's local endpoint, so its port
      // singles out this connection in the expected warning.
      const auto local = client.socket().local_endpoint();
      EXPECT_EQ(logs_.count(fmt::format("WARN vossik_server::rcon: RCON session ended: RCON line too long "
                                        "peer=127.0.0.1:{}",
                                        local.port()),
                            1),
                1U);
    }
  }
  // Each refused case logs the line-too-long text once and the answered case never does.
  EXPECT_EQ(logs_.count("RCON line too long"), ended);
}

// Stop answers and closes the connection that sent it, while connections already open keep
// working; only the listener goes away.
TEST_F(RconServer, StopClosesItsConnectionThenTheListener) {
  Client stopper(port_);
  Client other(port_);
  stopper.authenticate();
  other.authenticate();
  stopper.send("stop\n");
  EXPECT_EQ(stopper.rest(), "ok: stopping\n.\n");
  EXPECT_TRUE(control().stop.load());
  EXPECT_EQ(logs_.count("INFO vossik_server::rcon: stop requested over RCON"), 1U);
  // A connection already open keeps working, a second stop answers the same.
  other.send("status\n");
  EXPECT_EQ(other.message(), frame(status_line()));
  other.send("stop\n");
  EXPECT_EQ(other.rest(), "ok: stopping\n.\n");
  // Within about 100 ms the listener closes: new connections are refused.
  bool refused = false;
  // The stop watch polls the flag every 100 ms before closing the acceptor, so connects are
  // retried every 10 ms for up to two seconds until one is refused.
  for (int i = 0; i < 200 && !refused; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    refused = ec == asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // A listener closed by its stop watch returns without an error, so the handle logs no stopped
  // line.
  EXPECT_EQ(logs_.count("RCON listener stopped"), 0U) << "a stop ends the listener without an error";
}

TEST_F(RconServer, TenThousandLinesSentAheadAreAnsweredInOrder) {
  Client client(port_);
  client.authenticate();
  constexpr int kLines = 10000;
  // Written from a thread of its own: the replies fill the socket while the lines still go out.
  std::thread writer([&client] {
    std::string all;
    for (int i = 0; i < kLines; ++i) all += fmt::format("kick ghost{}\n", i);
    all += "quit\n";
    client.send(all);
  });
  int in_order = 0;
  // Each kick names its own ghost, so the n-th reply must name ghost n; any reordered or lost line
  // lowers in_order.
  for (int i = 0; i < kLines; ++i) {
    if (client.message() == fmt::format("error: no player named `ghost{}`\n.\n", i)) ++in_order;
  }
  EXPECT_EQ(in_order, kLines);
  EXPECT_EQ(client.rest(), "bye\n.\n");
  writer.join();
}

TEST_F(RconServer, TwoHundredConnectionsAtOnceAreAllAnswered) {
  constexpr std::size_t kConnections = 200;
  std::vector<std::unique_ptr<Client>> clients;
  // All connections are opened before any line is sent, so the server holds 200 of them at once.
  for (std::size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(port_));
  // Auth, status and quit go out in one write per client; the replies are small, so no client
  // blocks although none reads until all have written.
  for (auto& c : clients) c->send("auth " + TOKEN + "\nstatus\nquit\n");
  std::size_t answered = 0;
  for (auto& c : clients) {
    // rest takes each whole transcript, banner included, up to the close that quit brings.
    answered += c->rest() == BANNER_BYTES + "ok: authenticated\n.\n" + frame(status_line()) + "bye\n.\n" ? 1 : 0;
  }
  EXPECT_EQ(answered, kConnections);
}

TEST_F(RconServer, AClientThatNeverReadsStallsNobody) {
  Client stuck(port_);
  stuck.authenticate();
  // Small client buffers let the server's replies fill both directions after fewer lines.
  stuck.socket().set_option(asio::socket_base::receive_buffer_size(4096));
  stuck.socket().set_option(asio::socket_base::send_buffer_size(4096));
  // Lines go out until the socket takes no more: the server's replies have filled both
  // directions, so its connection task waits in a write that makes no progress.
  stuck.socket().non_blocking(true);
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "help\n";
    return s;
  }();
  std::size_t sent = 0;
  // Three would-block results in a row, 20 ms apart, count as the socket being full; any write
  // that gets through resets the run.
  for (int blocked = 0; blocked < 3;) {
    std::error_code ec;
    sent += stuck.socket().write_some(asio::buffer(lines), ec);
    if (ec == asio::error::would_block) {
      ++blocked;
      std::this_thread::sleep_for(20ms);
    } else {
      ASSERT_FALSE(ec) << ec.message();
      blocked = 0;
    }
  }
  ASSERT_GT(sent, 0U);
  // Others are answered, commands that need the registry included, and the tick's try of
  // the registry finds it free.
  Client other(port_);
  // Each connection runs on a strand of its own, so this one is served while the stuck one waits
  // in its write.
  other.authenticate();
  other.send("status\nrename bob robert\n");
  EXPECT_EQ(other.message(), frame(status_line()));
  EXPECT_EQ(other.message(), frame("ok: bob is now robert"));
  // The try succeeds only if the registry's lock is free while the stuck session still waits in
  // its write.
  EXPECT_TRUE(context_->shared->identities.try_lock().has_value());
  other.send("quit\n");
  EXPECT_EQ(other.rest(), "bye\n.\n");
  // Closing the stuck client ends its connection with a write error, logged at WARN.
  stuck.socket().close();
  // Closing makes the server's pending write fail, so the connection task logs the session as
  // ended, with the error text after this prefix.
  EXPECT_EQ(logs_.count("WARN vossik_server::rcon: RCON session ended: ", 1), 1U);
}

// Each listener is spawned with use_future so its end can be awaited, and the bound callback
// reports its port; a listener refused before binding completes at once, and the handle logs the
// error.
TEST(RconListener, AddressesThatMayAndMayNotBeBound) {
  LogCapture logs;
  auto context = testing::make_context();
  sync::Runtime runtime(2);
  const auto listen = [&](std::string_view addr) {
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    auto port = bound->get_future();
    auto done = asio::co_spawn(runtime.task_executor(),
                               handle::rcon_listener(*config::SocketAddr::parse(addr), context,
                                                     [bound](const tcp::endpoint& at) { bound->set_value(at.port()); }),
                               asio::use_future);
    return std::pair{std::move(done), std::move(port)};
  };
  struct Case {
    const char* why;
    std::string addr;
    std::string error;  // empty: it binds
  };
  const std::string tunnel = ". Tunnel over SSH for remote access; this protocol has no transport encryption.";
  const std::vector<Case> cases = {
      {"anywhere in 127.0.0.0/8", "127.0.0.2:0", ""},
      {"a public IPv4 address", "10.1.2.3:47812", "RCON must bind a loopback address, not 10.1.2.3:47812" + tunnel},
      {"every IPv4 address", "0.0.0.0:47812", "RCON must bind a loopback address, not 0.0.0.0:47812" + tunnel},
      {"an IPv4-mapped loopback", "[::ffff:127.0.0.1]:47812",
       "RCON must bind a loopback address, not [::ffff:127.0.0.1]:47812" + tunnel},
      {"every IPv6 address", "[::]:47812", "RCON must bind a loopback address, not [::]:47812" + tunnel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto [done, bound] = listen(c.addr);
    if (c.error.empty()) {
      ASSERT_EQ(bound.wait_for(10s), std::future_status::ready);
      EXPECT_NE(bound.get(), 0);
      // A listener that bound is still accepting, so its future is not ready 20 ms later.
      EXPECT_NE(done.wait_for(20ms), std::future_status::ready);
    } else {
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(logs.count("ERROR vossik_server::handle: RCON listener stopped: " + c.error), 1U);
    }
  }
  // A port in use: the system's text follows.
  asio::io_context io;
  // This acceptor holds a loopback port, so the listener's bind to it fails with address_in_use
  // even though serve sets reuse_address; the message is the system's own text.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  auto [done, bound] = listen(fmt::format("127.0.0.1:{}", port));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(logs.count("ERROR vossik_server::handle: RCON listener stopped: " +
                       std::make_error_code(std::errc::address_in_use).message()),
            1U);
  // serve logs the address as configured, so the port shows as 0 and not the one the system chose.
  EXPECT_EQ(logs.count("INFO vossik_server::rcon: RCON listening on loopback addr=127.0.0.2:0"), 1U);
  context->shared->control()->stop = true;  // the listener that bound ends on its own
  runtime.shutdown();
}

}  // namespace
}  // namespace vossik_server::rcon
