/*
 * Pins the fluid payload format with exact byte layouts and exercises every decode error together
 * with its message. It also round-trips and fuzzes the codec with fixed-seed random layers and
 * bytes, to show that decode never accepts an invalid state and never crashes.
 */
#include "core/fluid/codec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vossik_core::fluid::codec {
namespace {

using layer::FluidLayer;
using Bytes = std::vector<std::uint8_t>;
using Kind = FluidDecodeError::Kind;

// Appends one run as four little-endian bytes, the count and then the state, matching the codec's
// layout.
void run(Bytes& b, std::uint16_t count, std::uint16_t state) {
  b.push_back(static_cast<std::uint8_t>(count));
  b.push_back(static_cast<std::uint8_t>(count >> 8));
  b.push_back(static_cast<std::uint8_t>(state));
  b.push_back(static_cast<std::uint8_t>(state >> 8));
}

// A payload tagged for runs (leading byte 1), followed by the given (count, state) runs.
Bytes runs(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> list) {
  Bytes b{1};
  for (auto [c, s] : list) run(b, c, s);
  return b;
}

TEST(FluidCodec, DryLayerIsOneZeroByte) {
  EXPECT_EQ(encode(FluidLayer()), Bytes{0});
  const auto decoded = decode(Bytes{0});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->is_dry());
}

// All 4096 blocks share one state, so the payload is the tag, then count 4096 as 0x00 0x10, then
// make_state(1, 27) as the word 0x003B.
TEST(FluidCodec, UniformWetLayerIsOneRun) {
  const std::vector<Fluid> all(4096, make_state(1, 27));
  const auto layer = FluidLayer::from_blocks(all);
  EXPECT_EQ(encode(layer), (Bytes{0x01, 0x00, 0x10, 0x3B, 0x00}));
}

// The expected runs show the index order: (1,0,0) sits right after (0,0,0), and (15,15,15) is the
// last block, leaving 4093 dry blocks between them.
TEST(FluidCodec, MaximalRunsInIndexOrder) {
  FluidLayer layer;
  layer.set(0, 0, 0, make_state(2, 4));
  layer.set(1, 0, 0, make_state(2, 4));
  layer.set(15, 15, 15, make_state(15, 1));
  EXPECT_EQ(encode(layer), runs({{2, 0x0044}, {4093, 0}, {1, 0x01E1}}));
}

// Decoding does not require maximal runs, and runs that hold no wet state yield a layer that
// reports itself dry.
TEST(FluidCodec, AllZeroRunsDecodeAsDry) {
  const auto decoded = decode(runs({{4096, 0}}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->is_dry());
  const auto split = decode(runs({{1000, 0}, {3096, 0}}));  // not maximal, still accepted
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(split->is_dry());
}

// Each case breaks exactly one rule, or shows which of two broken rules wins, because decode
// checks them in a fixed order.
TEST(FluidCodec, DecodeErrors) {
  struct Case {
    const char* what;
    Bytes bytes;
    Kind kind;
    std::string message;
  };
  // A full cover followed by three stray bytes. That is fewer than a run's four, so the error is
  // Truncated, not WrongLength.
  Bytes whole_then_partial = runs({{4096, 0x0021}});
  whole_then_partial.insert(whole_then_partial.end(), {0x01, 0x00, 0x21});
  // A single stray byte after a full cover is likewise Truncated.
  Bytes one_left = runs({{4096, 0}});
  one_left.push_back(0x05);
  const Case cases[] = {
      {"empty", {}, Kind::Empty, "a fluid payload needs at least a tag byte"},
      {"dry tag with more bytes", {0x00, 0x00}, Kind::WrongLength, "fluid runs cover 4097 blocks; a chunk has 4096"},
      {"dry tag with three more", {0x00, 1, 2, 3}, Kind::WrongLength, "fluid runs cover 4099 blocks; a chunk has 4096"},
      {"unknown tag", {0x02}, Kind::UnknownTag, "unknown fluid encoding 2"},
      {"unknown tag 255", {0xFF, 0x00}, Kind::UnknownTag, "unknown fluid encoding 255"},
      {"runs tag alone", {0x01}, Kind::WrongLength, "fluid runs cover 0 blocks; a chunk has 4096"},
      {"partial run", {0x01, 0x00, 0x10, 0x00}, Kind::Truncated, "a fluid payload ended in the middle of a run"},
      {"partial run after full cover", whole_then_partial, Kind::Truncated,
       "a fluid payload ended in the middle of a run"},
      {"one byte after full cover", one_left, Kind::Truncated, "a fluid payload ended in the middle of a run"},
      {"empty run before a bad state", runs({{0, 0xFFFF}}), Kind::EmptyRun, "a fluid run covers no blocks"},
      {"id without volume", runs({{4096, 0x0020}}), Kind::NotAState, "fluid word 32 is not a state a block can be in"},
      {"volume 28", runs({{4096, 0x003C}}), Kind::NotAState, "fluid word 60 is not a state a block can be in"},
      {"id 16", runs({{4096, 0x0201}}), Kind::NotAState, "fluid word 513 is not a state a block can be in"},
      {"volume without id", runs({{4096, 0x0005}}), Kind::NotAState, "fluid word 5 is not a state a block can be in"},
      {"bad state checked before overflow", runs({{4096, 0}, {1, 0x0005}}), Kind::NotAState,
       "fluid word 5 is not a state a block can be in"},
      {"runs reach 4097", runs({{4000, 0}, {97, 0x0021}, {5, 0}}), Kind::WrongLength,
       "fluid runs cover 4097 blocks; a chunk has 4096"},
      {"one huge run", runs({{0xFFFF, 0}}), Kind::WrongLength, "fluid runs cover 65535 blocks; a chunk has 4096"},
      {"runs short of 4096", runs({{4095, 0x003B}}), Kind::WrongLength,
       "fluid runs cover 4095 blocks; a chunk has 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, c.kind);
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

// The first and last blocks hold the states 0x003B and 0x01E1, which decode accepts, and wet_count
// counts exactly those two.
TEST(FluidCodec, AcceptsTheExtremeValidStates) {
  const auto decoded = decode(runs({{1, 0x003B}, {4094, 0}, {1, 0x01E1}}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->get(0), 0x003B);
  EXPECT_EQ(decoded->get(4095), 0x01E1);
  EXPECT_EQ(decoded->wet_count(), 2u);
}

// Seed 11 keeps the 200 layers the same on every run. Each layer has up to five bodies of one
// random state, with about one block in eight of each body left dry.
TEST(FluidCodec, RandomLayersRoundTrip) {
  std::mt19937 gen(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<Fluid> states(4096, 0);
    const int bodies = static_cast<int>(gen() % 6);
    for (int b = 0; b < bodies; ++b) {
      const std::size_t start = gen() % 4096;
      const std::size_t len = gen() % 700;
      const Fluid s = make_state(static_cast<FluidId>(1 + gen() % 15), static_cast<std::uint16_t>(1 + gen() % 27));
      for (std::size_t i = start; i < std::min<std::size_t>(4096, start + len); ++i)
        states[i] = (gen() % 8 == 0) ? Fluid{0} : s;
    }
    const auto layer = FluidLayer::from_blocks(states);
    const Bytes bytes = encode(layer);
    const auto back = decode(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(*back, layer);
    if (!layer.is_dry()) {
      // 1 + 4n bytes, counts add to 4096, adjacent runs differ.
      ASSERT_EQ((bytes.size() - 1) % 4, 0u);
      std::uint32_t total = 0;
      std::uint16_t previous = 0;
      for (std::size_t at = 1; at < bytes.size(); at += 4) {
        const auto state = static_cast<std::uint16_t>(bytes[at + 2] | (bytes[at + 3] << 8));
        // The first run has no predecessor, so the comparison starts at the second run.
        if (at > 1) {
          ASSERT_NE(state, previous);
        }
        previous = state;
        total += static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8));
      }
      ASSERT_EQ(total, 4096u);
    }
  }
}

// Seed 3 makes every round reproducible, so a failing round can be replayed.
TEST(FluidCodec, GarbageAndTruncationNeverCrash) {
  std::mt19937 gen(3);
  // Every prefix of a valid payload but the whole one fails.
  FluidLayer layer;
  // Every 37th block gets a wet state, so the layer is wet and its payload is long. The
  // coordinates unpack i into x, y, z with x varying fastest.
  for (std::uint32_t i = 0; i < 4096; i += 37)
    layer.set(i % 16, (i / 16) % 16, i / 256, make_state(1, static_cast<std::uint16_t>(1 + i % 27)));
  const Bytes good = encode(layer);
  // Prefix 0 is Empty and prefix 1 is the tag alone, covering 0 blocks. Every longer prefix either
  // ends in the middle of a run or stops short of 4096.
  for (std::size_t n = 0; n < good.size(); ++n) {
    ASSERT_FALSE(decode(std::span(good).first(n)).has_value()) << n;
  }
  // Random bytes, random lengths, and random corruptions of the good payload.
  for (int round = 0; round < 20000; ++round) {
    Bytes b;
    if (round % 2 == 0) {
      b.resize(gen() % 64);
      for (auto& byte : b) byte = static_cast<std::uint8_t>(gen());
      // Every fourth round forces the tag to 0 or 1, so the bytes get past the tag check into the
      // dry or run parsing.
      if (!b.empty() && round % 4 == 0) b[0] = static_cast<std::uint8_t>(gen() % 2);
    } else {
      b = good;
      // Three random bytes are overwritten, then the payload is cut to any length from 0 up to its
      // full size.
      for (int k = 0; k < 3; ++k) b[gen() % b.size()] = static_cast<std::uint8_t>(gen());
      b.resize(gen() % (b.size() + 1));
    }
    const auto decoded = decode(b);
    if (decoded.has_value()) {
      // Whatever decodes holds only valid states and re-encodes to a decodable payload.
      for (Fluid s : decoded->states()) ASSERT_TRUE(is_valid_state(s));
      ASSERT_TRUE(decode(encode(*decoded)).has_value());
    } else {
      ASSERT_FALSE(decoded.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace vossik_core::fluid::codec
