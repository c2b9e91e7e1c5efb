// One player's second of protocol traffic, encoded and decoded, against a memcpy of the same
// bytes in the same run. The server's side: 20 PlayerState, 20 EntityDeltas of 16 deltas,
// 40 BlockChanged, 10 Chunk with a 3 KiB blob and fog, 10 ChunkFluid of 512 bytes, 2 Chat;
// the client's: 20 PlayerInput and a Place, decoded and validated. Prints messages per
// second per kind, then the ratios to memcpy for the whole mix and for the Chunk messages.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/proto/client.hpp"
#include "core/proto/server.hpp"

namespace {

namespace proto = vossik_core::proto;
using Clock = std::chrono::steady_clock;

struct Kind {
  const char* name;
  std::vector<proto::ServerMessage> server;
  std::vector<proto::ClientMessage> client;
  std::vector<std::vector<std::uint8_t>> bytes;  // each message's encoding
  std::vector<std::uint8_t> pages;               // the same again, each at the start of a page, for the baseline
};

std::uint64_t g_sink = 0;

// Encodes and decodes every message of a kind once; what it read is folded into g_sink.
void round_trip(const Kind& k) {
  for (const auto& m : k.server) {
    const auto bytes = proto::encode_server_message(m);
    auto back = proto::decode_server_message(bytes);
    g_sink += bytes.size() + (back ? back->index() : 1000);
  }
  for (const auto& m : k.client) {
    const auto bytes = proto::encode_client_message(m);
    auto back = proto::decode_client_message(bytes);
    g_sink += bytes.size() + (back && proto::validate_client_message(*back) ? back->index() : 1000);
  }
}

// What any encoder and decoder of a kind must at least do with its bytes: copy each
// encoding into a buffer of its own, and that into another, as an encoding written out and
// a byte string read back are.
void copy_out_and_back(const Kind& k) {
  for (const auto& b : k.bytes) {
    const std::vector<std::uint8_t> out(b.begin(), b.end());
    const std::vector<std::uint8_t> back(out.begin(), out.end());
    g_sink += back[b.size() / 2];
  }
}

constexpr std::size_t kPage = 4096;

// The page-aligned start of a buffer with a page to spare.
template <class Buffer>
auto* page_start(Buffer& buffer) {
  const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
  return buffer.data() + (kPage - at % kPage) % kPage;
}

// Lays every encoding of a kind out again, each at the start of a page: the baseline's
// sources lie the same way whatever the allocator did with the encodings.
void lay_out_pages(Kind& k) {
  std::size_t size = kPage;
  for (const auto& b : k.bytes) size += (b.size() + kPage - 1) / kPage * kPage;
  k.pages.assign(size, 0);
  std::uint8_t* at = page_start(k.pages);
  for (const auto& b : k.bytes) {
    std::memcpy(at, b.data(), b.size());
    at += (b.size() + kPage - 1) / kPage * kPage;
  }
}

// Copies every encoding of a kind once, from its page to `apart` bytes into a page of
// `into`.
void copy_bytes(const Kind& k, std::vector<std::uint8_t>& into, std::size_t apart) {
  const std::uint8_t* from = page_start(k.pages);
  std::uint8_t* const to = page_start(into) + apart;
  for (const auto& b : k.bytes) {
    std::memcpy(to, from, b.size());
    g_sink += to[b.size() / 2];
    from += (b.size() + kPage - 1) / kPage * kPage;
  }
}

// Best nanoseconds of one call of `body` over several timed runs.
template <class F>
double best_ns(F&& body) {
  constexpr int kRuns = 15;
  constexpr int kReps = 200;
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kReps; ++i) body();
    const auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / kReps);
  }
  return best;
}

// The baseline of a kind (or of several): best nanoseconds of a memcpy of its encodings.
// How fast a copy runs depends on where its source and destination lie (where in a cache
// line the destination starts and ends; loads and stores 4 KiB apart stall each other) by
// up to a quarter for these sizes. Copied from where the allocator put them, the baseline,
// and every ratio, would move with any change to the sizes allocated before them; so the
// sources lie at the start of pages, and the fastest of destinations a quarter, half and
// three quarters of a page in, each at four places in a cache line, is taken.
template <class F>
double baseline_ns(F&& copy) {
  double best = 1e300;
  for (const std::size_t apart : {kPage / 4, kPage / 2, kPage * 3 / 4}) {
    for (const std::size_t in_line : {0, 16, 32, 48}) {
      best = std::min(best, best_ns([&] { copy(apart + in_line); }));
    }
  }
  return best;
}

std::vector<Kind> second_of_traffic() {
  std::mt19937_64 rng(42);
  auto f = [&] { return static_cast<float>(rng() % 100000) / 97.0F; };
  auto blob = [&](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  vossik_core::identity::PlayerUuid uuid;
  for (auto& b : uuid.bytes) b = static_cast<std::uint8_t>(rng());

  std::vector<Kind> kinds;
  Kind state{"PlayerState", {}, {}, {}, {}};
  for (int i = 0; i < 20; ++i) {
    state.server.push_back(proto::server::PlayerState{
        static_cast<std::uint64_t>(1000 + i), {12, 4, -7}, {f(), f(), f()}, {f(), f(), f()}, {1, 0}, std::nullopt});
  }
  kinds.push_back(std::move(state));

  Kind deltas{"EntityDeltas", {}, {}, {}, {}};
  for (int i = 0; i < 20; ++i) {
    proto::server::EntityDeltas m{static_cast<std::uint64_t>(50000 + i), {}};
    for (int d = 0; d < 16; ++d) {
      m.deltas.push_back(proto::EntityDelta{rng() % 100000,
                                            {3, 1, -2},
                                            {f(), f(), f()},
                                            {f(), f(), f()},
                                            static_cast<std::uint8_t>(rng()),
                                            static_cast<std::int8_t>(rng() % 100),
                                            2,
                                            {255, 255, 255}});
    }
    deltas.server.push_back(std::move(m));
  }
  kinds.push_back(std::move(deltas));

  Kind changed{"BlockChanged", {}, {}, {}, {}};
  for (int i = 0; i < 40; ++i) {
    changed.server.push_back(proto::server::BlockChanged{
        proto::edit::Block{{200 + i, 64, -300}, static_cast<std::uint16_t>(2 + i % 20)}, uuid});
  }
  kinds.push_back(std::move(changed));

  Kind chunks{"Chunk", {}, {}, {}, {}};
  for (int i = 0; i < 10; ++i) {
    chunks.server.push_back(
        proto::server::Chunk{{i, 2, -4}, blob(3072), {128, 130, 126}, proto::ChunkFog{40, 60, 90, 48, 70, -10}});
  }
  kinds.push_back(std::move(chunks));

  Kind fluid{"ChunkFluid", {}, {}, {}, {}};
  for (int i = 0; i < 10; ++i) fluid.server.push_back(proto::server::ChunkFluid{{i, 2, -4}, blob(512)});
  kinds.push_back(std::move(fluid));

  Kind chat{"Chat", {}, {}, {}, {}};
  for (int i = 0; i < 2; ++i) {
    chat.server.push_back(proto::server::Chat{uuid, "anyone seen the iron vein past the river? meet at spawn"});
  }
  kinds.push_back(std::move(chat));

  Kind input{"PlayerInput", {}, {}, {}, {}};
  for (int i = 0; i < 20; ++i) {
    input.client.push_back(
        proto::client::PlayerInput{static_cast<std::uint64_t>(1000 + i), {0.5F, 0, 1}, {f(), 0.2F}, 3});
  }
  kinds.push_back(std::move(input));

  Kind place{"Place", {}, {}, {}, {}};
  proto::client::Place p{{600, 190, -900}, 7, 0x7FFFFFF, {0, 1, 0}, "oak:bark", {}};
  p.cells.assign(27, 7);
  place.client.push_back(std::move(p));
  kinds.push_back(std::move(place));

  for (auto& k : kinds) {
    for (const auto& m : k.server) k.bytes.push_back(proto::encode_server_message(m));
    for (const auto& m : k.client) k.bytes.push_back(proto::encode_client_message(m));
    lay_out_pages(k);
  }
  return kinds;
}

}  // namespace

int main() {
  const auto kinds = second_of_traffic();
  std::printf("messages per second per kind, best of 15 runs\n");
  std::vector<std::uint8_t> scratch(proto::MAX_MESSAGE);

  double mix = 0;
  double mix_copy = 0;
  double chunk = 0;
  double chunk_copy = 0;
  double chunk_floor = 0;
  std::size_t total_bytes = 0;
  for (const auto& k : kinds) {
    const double ns = best_ns([&] { round_trip(k); });
    const double copy_ns = baseline_ns([&](std::size_t apart) { copy_bytes(k, scratch, apart); });
    const std::size_t count = k.server.size() + k.client.size();
    std::size_t bytes = 0;
    for (const auto& b : k.bytes) bytes += b.size();
    total_bytes += bytes;
    const double encode_ns = best_ns([&] {
      for (const auto& m : k.server) g_sink += proto::encode_server_message(m).size();
      for (const auto& m : k.client) g_sink += proto::encode_client_message(m).size();
    });
    std::printf(
        "%-13s %3zu messages, %6zu bytes: %11.0f messages/s encoded and decoded (encode %.0f ns, "
        "decode %.0f ns, memcpy %.0f ns)\n",
        k.name, count, bytes, static_cast<double>(count) * 1e9 / ns, encode_ns, ns - encode_ns, copy_ns);
    if (std::string(k.name) == "Chunk") {
      chunk = ns;
      chunk_copy = copy_ns;
      chunk_floor = best_ns([&] { copy_out_and_back(k); });
    }
  }
  // The mix as one pass, as a connection meets it.
  mix = best_ns([&] {
    for (const auto& k : kinds) round_trip(k);
  });
  mix_copy = baseline_ns([&](std::size_t apart) {
    for (const auto& k : kinds) copy_bytes(k, scratch, apart);
  });
  std::printf("one second of traffic: %zu bytes, %.1f us encoded and decoded, %.2f us memcpy\n", total_bytes,
              mix / 1000, mix_copy / 1000);
  std::printf("mix ratio encode+decode/memcpy: %.2f (target <= 25)\n", mix / mix_copy);
  std::printf("chunk ratio encode+decode/memcpy: %.2f (target <= 4)\n", chunk / chunk_copy);
  std::printf("  of which the floor, an allocation and a copy each way: %.2f\n", chunk_floor / chunk_copy);
  return g_sink == 0 ? 1 : 0;
}
