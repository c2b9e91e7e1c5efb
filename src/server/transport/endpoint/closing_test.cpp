// asio allocates and frees coroutine frames through its own operator new/delete pair; g++
// 12 cannot see that they match once the frames are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/transport/endpoint/closing.hpp"

#include "server/transport/endpoint/memory_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace vossik_server::transport::endpoint {
namespace {

namespace proto = vossik_core::proto;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::coords::SubNodePos;

TEST(ChunkOf, FloorsBlocksBySixteenAndCellsByFortyEight) {
  struct Case {
    std::int32_t at;
    std::int32_t chunk;
  };
  for (const auto& c : {Case{-1, -1}, Case{-16, -1}, Case{-17, -2}, Case{16, 1}, Case{15, 0}}) {
    EXPECT_EQ(chunk_of(proto::edit::Block{BlockPos{c.at, 0, 0}, 1}), (ChunkPos{c.chunk, 0, 0})) << c.at;
    EXPECT_EQ(chunk_of(proto::edit::Partial{BlockPos{0, c.at, 0}, 1, 7}), (ChunkPos{0, c.chunk, 0})) << c.at;
  }
  for (const auto& c : {Case{-1, -1}, Case{-48, -1}, Case{-49, -2}, Case{47, 0}, Case{48, 1}}) {
    EXPECT_EQ(chunk_of(proto::edit::Cell{SubNodePos{0, 0, c.at}, 1}), (ChunkPos{0, 0, c.chunk})) << c.at;
  }
}

TEST(FrameErrorReason, IsAlwaysProtocolWithTheFrameErrorsText) {
  struct Case {
    const char* name;
    frame::FrameError error;
    std::string text;
  };
  const Case cases[] = {
      {"message error", frame::FrameError::protocol(proto::ProtocolError::trailing_bytes(3)),
       proto::ProtocolError::trailing_bytes(3).message()},
      {"stream failure hides its cause", frame::FrameError::io(std::make_error_code(std::errc::connection_reset)),
       "connection stream failed"},
      {"over the frame limit", frame::FrameError::too_large(1'048'577),
       "peer declared a 1048577-byte message, over the 1048576-byte limit"},
      {"over the login limit", frame::FrameError::too_large(4097, 4096),
       "peer declared a 4097-byte message, over the 4096-byte limit"},
      {"empty", frame::FrameError::empty(), "peer declared an empty message"},
  };
  for (const auto& c : cases) {
    const auto reason = frame_error_reason(c.error);
    ASSERT_TRUE(std::holds_alternative<proto::disconnect::Protocol>(reason)) << c.name;
    EXPECT_EQ(std::get<proto::disconnect::Protocol>(reason).text, c.text) << c.name;
  }
}

// Runs flush_and_close on a link and answers whether it returned before the io_context ran out.
bool flush(const std::shared_ptr<memory::Link>& link, std::chrono::milliseconds wait) {
  asio::io_context io;
  bool returned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await flush_and_close(memory::Stream(link), memory::Connection(link), wait);
        returned = true;
      },
      asio::detached);
  io.run();
  return returned;
}

TEST(FlushAndClose, ClosesWithDisconnectedWhetherOrNotTheClientTookTheData) {
  struct Case {
    const char* name;
    bool acknowledge;
    bool closed_before;
    std::chrono::milliseconds wait;
  };
  // An hour's wait would hang the test if the acknowledgement or the closed connection did not
  // end it; the client that never acknowledges is given a short wait.
  for (const auto& c : {Case{"acknowledged", true, false, std::chrono::hours(1)},
                        Case{"never acknowledged", false, false, std::chrono::milliseconds(20)},
                        Case{"already closed", true, true, std::chrono::hours(1)}}) {
    auto link = std::make_shared<memory::Link>();
    link->acknowledge = c.acknowledge;
    link->outbound = {0, 0, 0, 1, 9};
    if (c.acknowledge) link->outbound_read = link->outbound.size();  // the client took it all
    if (c.closed_before) memory::Connection(link).close(7, "gone");
    ASSERT_TRUE(flush(link, c.wait)) << c.name;
    EXPECT_TRUE(link->closed) << c.name;
    EXPECT_TRUE(link->outbound_finished || c.closed_before) << c.name;
    if (!c.closed_before) {
      EXPECT_EQ(link->close_code, 0u) << c.name;
      EXPECT_EQ(link->close_reason, "disconnected") << c.name;
    }
  }
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
