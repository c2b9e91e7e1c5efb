// A player's seat across starts of the server: its connection, logged in again after every
// start (retrying while the server still holds the last connection), and hung up for good
// when the test stops the server. Runs on the clients' thread.
//
// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/server_run.hpp"

namespace vossik_test {

struct Seat {
  std::unique_ptr<GameClient> client;
  bool gone = false;  // the server was stopped: no new connection is tried
};

// Opens a connection with the key of `key_seed` and logs in as `name`, up to 40 times 50 ms
// apart while the server refuses; false when the seat is gone or a step failed.
inline asio::awaitable<bool> log_in(Clients& clients, std::string addr, Seat& seat, std::uint8_t key_seed,
                                    std::string name) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (seat.gone) co_return false;
    seat.client = clients.client(addr, key_seed);
    if (!seat.client) co_return false;
    auto opening = seat.client->open();
    if (!(co_await std::move(opening))) co_return false;
    auto logging_in = seat.client->login(name);
    if (co_await std::move(logging_in)) co_return true;
    seat.client->quic().close(0, "again");
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::milliseconds(50));
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }
  co_return false;
}

inline asio::awaitable<bool> hang_up(Seat& seat) {
  seat.gone = true;
  if (seat.client) seat.client->quic().close(0, "the server is gone");
  co_return true;
}

}  // namespace vossik_test
