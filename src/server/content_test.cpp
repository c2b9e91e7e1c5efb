/*
 * Tests `Transfers` against a real content index. Each fixture writes files to a temporary
 * directory, indexes them as one mod, and then checks queueing, slice boundaries, batching per
 * call, dropped files and the byte budget. Slices are decompressed and joined, so each test also
 * checks that the bytes round-trip.
 */
#include "server/content.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/test_support/temp_dir.hpp"
#include "core/zstd.hpp"

namespace vossik_server::content {
namespace {

namespace fs = std::filesystem;
using vossik_core::content::hash_bytes;

// Gives different, non-constant bytes for each seed, so files of equal size still have distinct
// hashes.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 11));
  return v;
}

// Decompresses with SLICE_BYTES as the cap, since no slice holds more raw bytes than that. If it
// fails, it records the failure and returns an empty vector so the calling test can go on.
std::vector<std::uint8_t> unpack(const ContentSlice& s) {
  auto raw = vossik_core::zstd::decompress(s.data, SLICE_BYTES);
  EXPECT_TRUE(raw.has_value());
  return raw ? *raw : std::vector<std::uint8_t>{};
}

// An index over one mod whose files are written to a fresh directory.
class TransfersTest : public testing::Test {
 protected:
  // Writes the files, indexes them and answers their content hashes in the given order.
  std::vector<ContentHash> index_files(const std::vector<std::vector<std::uint8_t>>& files) {
    std::vector<ContentHash> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::ofstream out(dir_ / ("f" + std::to_string(i) + ".png"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
      hashes.push_back(hash_bytes(files[i]));
    }
    // The hashes are computed here from the bytes themselves rather than taken from the index, so
    // a test also fails if the index hashes a file differently.
    const auto added = index_.add_mod_with("m", dir_, {});
    EXPECT_TRUE(added.has_value());
    return hashes;
  }

  vossik_core::test_support::TempDir tmp_{"vossik-transfers"};
  const fs::path dir_ = tmp_.path();
  ContentIndex index_;
};

// The unknown hash is skipped, and `hashes[0]` given twice in one call counts once. In the second
// call only `hashes[1]` is new, which gives a count of 1 each time.
TEST_F(TransfersTest, RequestQueuesKnownHashesOncePerConnection) {
  const auto hashes = index_files({pattern(10, 1), pattern(20, 2)});
  const ContentHash unknown = hash_bytes(pattern(5, 9));
  Transfers t;
  const std::vector<ContentHash> first = {unknown, hashes[0], hashes[0]};
  EXPECT_EQ(t.request(first, index_), 1u);
  EXPECT_EQ(t.queue, (std::vector<ContentHash>{hashes[0]}));

  const std::vector<ContentHash> second = {hashes[1], hashes[0]};
  EXPECT_EQ(t.request(second, index_), 1u);
  EXPECT_EQ(t.queue, (std::vector<ContentHash>{hashes[0], hashes[1]}));

  // Both files fit in one call; asking again afterwards queues and sends nothing.
  EXPECT_EQ(t.next_slices(index_).size(), 2u);
  EXPECT_TRUE(t.queue.empty());
  EXPECT_EQ(t.request(second, index_), 0u);
  EXPECT_TRUE(t.next_slices(index_).empty());
  // 30 is the raw total of both files, 10 plus 20 bytes.
  EXPECT_EQ(t.sent, 30u);
}

// The sizes sit on the slice boundaries: zero, one byte, exactly one slice, one byte over, exactly
// two slices, and one byte over two.
TEST_F(TransfersTest, FilesAreCutIntoSlicesOfAtMostSliceBytes) {
  const struct {
    std::size_t size;
    std::vector<std::uint64_t> offsets;
  } cases[] = {
      {0, {0}},
      {1, {0}},
      {196'608, {0}},
      {196'609, {0, 196'608}},
      {393'216, {0, 196'608}},
      {393'217, {0, 196'608, 393'216}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ContentIndex index;
    const fs::path sub = dir_ / std::to_string(c.size);
    fs::create_directories(sub);
    const auto content = pattern(c.size, static_cast<unsigned>(c.size));
    {
      std::ofstream out(sub / "file.ogg", std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    ASSERT_TRUE(index.add_mod_with("m", sub, {}).has_value());
    const ContentHash hash = hash_bytes(content);

    Transfers t;
    const std::vector<ContentHash> ask = {hash};
    ASSERT_EQ(t.request(ask, index), 1u);
    std::vector<ContentSlice> slices;
    // The largest case needs three slices, which at two per call takes two calls. Three calls
    // leave room to spare, and the loop stops as soon as the queue is empty.
    for (int call = 0; call < 3 && !t.queue.empty(); ++call) {
      auto got = t.next_slices(index);
      EXPECT_LE(got.size(), SLICES_PER_CALL);
      slices.insert(slices.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(t.queue.empty());
    // Finishing the file resets `offset`, so a later file starts from zero.
    EXPECT_EQ(t.offset, 0u);
    ASSERT_EQ(slices.size(), c.offsets.size());
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < slices.size(); ++i) {
      EXPECT_EQ(slices[i].hash, hash);
      EXPECT_EQ(slices[i].offset, c.offsets[i]);
      EXPECT_EQ(slices[i].total, c.size);
      // Exactly one whole frame, even for an empty range.
      EXPECT_EQ(ZSTD_findFrameCompressedSize(slices[i].data.data(), slices[i].data.size()), slices[i].data.size());
      const auto raw = unpack(slices[i]);
      // For 196609 bytes, the second slice starts at 196608 and must hold 1 byte.
      EXPECT_EQ(raw.size(), std::min<std::uint64_t>(SLICE_BYTES, c.size - c.offsets[i]));
      joined.insert(joined.end(), raw.begin(), raw.end());
    }
    EXPECT_EQ(joined, content);
    EXPECT_EQ(t.sent, c.size);
  }
}

// Three 10-byte files: the first call stops at SLICES_PER_CALL with two files done, and the next
// call serves the third.
TEST_F(TransfersTest, SmallFilesAreServedTwoPerCall) {
  const auto hashes = index_files({pattern(10, 1), pattern(10, 2), pattern(10, 3)});
  Transfers t;
  ASSERT_EQ(t.request(hashes, index_), 3u);
  const auto first = t.next_slices(index_);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].hash, hashes[0]);
  EXPECT_EQ(first[1].hash, hashes[1]);
  const auto second = t.next_slices(index_);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].hash, hashes[2]);
  EXPECT_EQ(unpack(second[0]), pattern(10, 3));
  EXPECT_TRUE(t.next_slices(index_).empty());
}

// Call one sends offsets 0 and 196608 of the 400000-byte file. Call two sends its last 6784 bytes
// and then the first 196608 of the 300000-byte file. Call three sends the remaining 103392, for a
// total of 700000.
TEST_F(TransfersTest, OneCallMayFinishOneFileAndBeginTheNext) {
  const auto hashes = index_files({pattern(400'000, 4), pattern(300'000, 5)});
  Transfers t;
  ASSERT_EQ(t.request(hashes, index_), 2u);
  const auto first = t.next_slices(index_);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].offset, 0u);
  EXPECT_EQ(first[1].hash, hashes[0]);
  EXPECT_EQ(first[1].offset, SLICE_BYTES);
  EXPECT_EQ(t.offset, 2 * SLICE_BYTES);
  const auto second = t.next_slices(index_);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].hash, hashes[0]);
  EXPECT_EQ(second[0].offset, 2 * SLICE_BYTES);
  EXPECT_EQ(unpack(second[0]).size(), 400'000 - 2 * SLICE_BYTES);
  EXPECT_EQ(second[1].hash, hashes[1]);
  EXPECT_EQ(second[1].offset, 0u);
  EXPECT_EQ(t.offset, SLICE_BYTES);
  EXPECT_EQ(t.next_slices(index_).size(), 1u);
  EXPECT_TRUE(t.queue.empty());
  EXPECT_EQ(t.sent, 700'000u);
}

TEST_F(TransfersTest, AFileTheIndexDoesNotKnowIsDropped) {
  const auto hashes = index_files({pattern(10, 1), pattern(10, 2)});
  Transfers t;
  ASSERT_EQ(t.request(hashes, index_), 2u);
  // Served against an index that lacks the first file: it is dropped and the next served.
  ContentIndex other;
  const fs::path sub = dir_ / "other";
  fs::create_directories(sub);
  fs::copy_file(dir_ / "f1.png", sub / "f1.png");
  ASSERT_TRUE(other.add_mod_with("o", sub, {}).has_value());
  const auto got = t.next_slices(other);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hash, hashes[1]);
  EXPECT_TRUE(t.queue.empty());
}

TEST_F(TransfersTest, TheConnectionBudgetEndsTheDownloadAfterTheSliceThatCrossesIt) {
  const auto hashes = index_files({pattern(0, 0), pattern(10, 1), pattern(10, 2)});

  // An empty slice leaves `sent` below the budget, so a second slice follows; that one
  // crosses it and is still sent whole.
  Transfers t;
  // Starts one byte short of the budget, so the first check in `next_slices` lets the call
  // proceed.
  t.sent = MAX_SENT_BYTES - 1;
  ASSERT_EQ(t.request(hashes, index_), 3u);
  const auto got = t.next_slices(index_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].hash, hashes[0]);
  EXPECT_EQ(got[1].hash, hashes[1]);
  // The empty file adds 0, and the next 10-byte file takes `sent` from MAX_SENT_BYTES - 1 to
  // MAX_SENT_BYTES + 9.
  EXPECT_EQ(t.sent, MAX_SENT_BYTES + 9);
  // Spent: nothing more, whatever is queued, and the queue is left as it is.
  EXPECT_TRUE(t.next_slices(index_).empty());
  EXPECT_EQ(t.queue, (std::vector<ContentHash>{hashes[2]}));

  // A slice that crosses the budget stops the call at once.
  Transfers u;
  u.sent = MAX_SENT_BYTES - 1;
  const std::vector<ContentHash> two = {hashes[1], hashes[2]};
  ASSERT_EQ(u.request(two, index_), 2u);
  // Its first 10-byte slice crosses the budget, so the call ends after one slice and the second
  // file stays queued.
  EXPECT_EQ(u.next_slices(index_).size(), 1u);
  EXPECT_TRUE(u.next_slices(index_).empty());

  // Once spent, requests still queue but nothing is sent.
  Transfers v;
  v.sent = MAX_SENT_BYTES;
  // `request` never looks at `sent`, so all three hashes are still queued.
  EXPECT_EQ(v.request(hashes, index_), 3u);
  EXPECT_TRUE(v.next_slices(index_).empty());
  EXPECT_EQ(v.queue.size(), 3u);
}

}  // namespace
}  // namespace vossik_server::content
