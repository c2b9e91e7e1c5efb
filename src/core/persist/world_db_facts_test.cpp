/*
 * Tests the world file's stored facts, plans and maps, each on a fresh world that the fixture
 * opens in a temporary directory. Raw bytes are put straight into meta or into the plan and map
 * tables, so the readers meet values the writers never produce. Each test checks what is kept,
 * skipped, refused or reported. The map shape test sends log lines through the file-level warnings
 * pointer, and it must clear both the capture and the pointer before it ends.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/log.hpp"
#include "core/persist/open.hpp"
#include "core/persist/records_test_support.hpp"
#include "core/persist/test_support.hpp"
#include "core/persist/world_db.hpp"
#include "core/zstd.hpp"

namespace vossik_core::persist {
namespace {

using testing::Bytes;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

class WorldFacts : public ::testing::Test {
 protected:
  // WorldDb is emplaced only after the open succeeds, hence the optional; a failing ASSERT here
  // stops the test before its body runs.
  void SetUp() override {
    auto opened = open_world_file(dir.path(), registry);
    ASSERT_TRUE(opened) << display_chain(opened.error());
    db.emplace(std::move(*opened));
  }
  // Writes raw meta bytes past the formatters, to feed the parsers text no setter would write.
  void store(const char* key, const Bytes& value) { ASSERT_TRUE(db->set_meta(key, value)); }
  testing::TempDir dir;
  material::Registry registry;
  std::optional<WorldDb> db;
};

TEST_F(WorldFacts, OptionsAndInstancesAreTabSeparatedLines) {
  ASSERT_TRUE(db->set_world_options({{"size", "large"}, {"caves", ""}}));
  // Each pair is written as name, tab, value, and pairs are joined by line feeds with none after
  // the last, so an empty value leaves a trailing tab.
  EXPECT_EQ(**db->meta("world_options"), text("size\tlarge\ncaves\t"));
  EXPECT_EQ(*db->world_options(), (facts::Pairs{{"size", "large"}, {"caves", ""}}));
  // The same text as instances has a line without a template: the parser skips and counts it.
  std::size_t skipped = 0;
  // With the value required, "caves\t" has an empty value and is skipped: one pair kept, skipped
  // counts 1.
  EXPECT_EQ(facts::parse_pairs(text("size\tlarge\ncaves\t"), true, &skipped), (facts::Pairs{{"size", "large"}}));
  EXPECT_EQ(skipped, 1u);

  // A carriage return ending a line goes; a line with an empty name or no tab is skipped.
  store("world_options", text("a\tb\r\n\tc\nno tab\n"));
  // "a\tb\r\n" gives (a, b) with the carriage return dropped; "\tc" has an empty name and "no tab"
  // has no tab, so both are skipped.
  EXPECT_EQ(*db->world_options(), (facts::Pairs{{"a", "b"}}));
  // The value keeps further tabs; repeated names stay.
  store("world_options", text("k\tv\tw\nk\tx"));
  EXPECT_EQ(*db->world_options(), (facts::Pairs{{"k", "v\tw"}, {"k", "x"}}));
  // Not UTF-8: nothing.
  store("world_options", Bytes{'k', '\t', 0xFF});
  EXPECT_TRUE(db->world_options()->empty());

  ASSERT_TRUE(db->set_domain_instances({}));
  EXPECT_EQ(**db->meta("domain_instances"), Bytes{});
  EXPECT_TRUE(db->domain_instances()->empty());
  EXPECT_TRUE(db->domain_positions()->empty());  // never written
}

TEST_F(WorldFacts, PositionsParseLeniently) {
  ASSERT_TRUE(db->set_domain_positions({{"moon", 1, -2, 3}, {"sun", INT64_MIN, INT64_MAX, 0}}));
  // Numbers are written in decimal with a sign only for negatives, so both extremes round-trip.
  EXPECT_EQ(**db->meta("domain_positions"), text("moon\t1\t-2\t3\nsun\t-9223372036854775808\t9223372036854775807\t0"));
  EXPECT_EQ(*db->domain_positions(),
            (std::vector<facts::DomainPosition>{{"moon", 1, -2, 3}, {"sun", INT64_MIN, INT64_MAX, 0}}));

  std::size_t skipped = 0;
  // Only the first line is kept, because a leading plus is accepted and a fifth field is ignored.
  // The other eight are skipped: only three fields, a non-number, a 20-digit overflow, an empty
  // name, a bare plus, a doubled sign, a leading space, and INT64_MAX plus one.
  EXPECT_EQ(facts::parse_positions(
                text("moon\t1\t-2\t+3\textra\nmoon\t1\t2\nmoon\t1\t2\tx\nmoon\t12345678901234567890\t0\t0\n"
                     "\t1\t2\t3\nmoon\t+\t1\t1\nmoon\t-+1\t1\t1\nmoon\t 1\t1\t1\nmoon\t9223372036854775808\t0\t0\n"),
                &skipped),
            (std::vector<facts::DomainPosition>{{"moon", 1, -2, 3}}));
  EXPECT_EQ(skipped, 8u);  // the empty text after the last line feed is no line
}

// The domain facts are written back whole from what the start read: a value with a part the
// start cannot read is refused, naming it, rather than read without that part and then
// written over. Control: each value read whole is read.
TEST_F(WorldFacts, DomainFactsWithAPartThatCannotBeReadAreRefused) {
  // Each case is a key, the raw value stored under it, and the reason the refusal must name.
  struct Case {
    const char* key;
    Bytes value;
    const char* says;
  };
  // The second case holds one line with an empty template and the third one line that is not
  // UTF-8, each counted as one skipped line; the positions case skips a line with three fields and
  // one whose first number is not a number.
  const Case cases[] = {
      {"domain_instances", text("m:dungeon#a\tm:dungeon\nm:dungeon#b"), "holds 1 line this build cannot read"},
      {"domain_instances", text("m:dungeon#a\t"), "holds 1 line"},
      {"domain_instances", Bytes{'a', '\t', 0xFF}, "holds 1 line"},
      {"domain_positions", text("moon\t1\t-2\t3\nsun\t1\t2\nstar\tx\t0\t0"), "holds 2 lines this build cannot read"},
      {"domain_skies", Bytes{0x01, 0x01, 0xFF}, "does not decode as a list of skies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    store(c.key, c.value);
    // Calls the reader that matches the key and answers its error chain as text, or nothing when
    // the read succeeds.
    const auto refused = [&]() -> std::optional<std::string> {
      const std::string_view key = c.key;
      if (key == "domain_instances") {
        auto r = db->domain_instances();
        return r ? std::nullopt : std::optional(display_chain(r.error()));
      }
      if (key == "domain_positions") {
        auto r = db->domain_positions();
        return r ? std::nullopt : std::optional(display_chain(r.error()));
      }
      auto r = db->domain_skies();
      return r ? std::nullopt : std::optional(display_chain(r.error()));
    }();
    ASSERT_TRUE(refused.has_value());
    // The text must match what unreadable_fact builds from the key and the reason.
    EXPECT_NE(refused->find(fmt::format("the stored `{}` {}", c.key, c.says)), std::string::npos) << *refused;
    EXPECT_EQ(**db->meta(c.key), c.value);  // kept as it is
  }
  // Controls: the same values with every part readable.
  store("domain_instances", text("m:dungeon#a\tm:dungeon\r\nm:dungeon#b\tm:dungeon\n"));
  EXPECT_EQ(*db->domain_instances(), (facts::Pairs{{"m:dungeon#a", "m:dungeon"}, {"m:dungeon#b", "m:dungeon"}}));
  // A plus sign and a fifth field are allowed, so both lines are kept.
  store("domain_positions", text("moon\t1\t-2\t3\nsun\t1\t2\t+4\textra"));
  EXPECT_EQ(db->domain_positions()->size(), 2u);
  ASSERT_TRUE(db->set_domain_skies({}));
  EXPECT_TRUE(db->domain_skies()->empty());
  // Raw empty bytes read as no skies, the same as the empty list the setter writes.
  store("domain_skies", Bytes{});
  EXPECT_TRUE(db->domain_skies()->empty());
}

TEST_F(WorldFacts, SkiesKeepEveryFloatAndABrokenListIsRefused) {
  script::vm::SkyKeyframe neutral;  // neutral grade, no stars
  neutral.time = 0.25f;
  script::vm::SkyKeyframe odd;
  odd.sky = {0.1f, -0.0f, 1e30f};
  odd.stars = 1;
  odd.gamma = std::nanf("");
  domain::DomainSky moon{{neutral, odd}, {0.05f, 0.05f, 0.06f}};
  facts::Skies skies{{"moon", moon}, {"m:cave/1", domain::DomainSky{{}, {1, 2, 3}}}};
  ASSERT_TRUE(db->set_domain_skies(skies));
  auto stored = **db->meta("domain_skies");
  // The exact length pins the sky encoding's layout, so any change to it fails here.
  EXPECT_EQ(stored.size(), 1 + (1 + 4 + 1 + 2 * 76 + 12) + (1 + 8 + 1 + 12));

  auto back = *db->domain_skies();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].first, "moon");
  EXPECT_EQ(back[0].second.keyframes[0], neutral);
  // Compared byte for byte because NaN never equals itself; the NaN and the sign of -0 both
  // survive the round trip.
  EXPECT_EQ(std::memcmp(&back[0].second.keyframes[1], &odd, sizeof odd), 0);  // NaN and -0 too
  EXPECT_NE(back[0].second, moon);                                            // a NaN makes them unequal
  EXPECT_EQ(back[1], skies[1]);

  // Cut short inside a keyframe: refused whole, kept for a build that reads it; trailing
  // bytes: ignored.
  store("domain_skies", Bytes(stored.begin(), stored.begin() + 40));
  EXPECT_FALSE(db->domain_skies());
  // Each damaged value is refused both through the database and by decode_skies called directly.
  for (const Bytes& garbage : {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, Bytes{0x01, 0x01, 0xFF}, Bytes{0x01}}) {
    store("domain_skies", garbage);
    EXPECT_FALSE(db->domain_skies());
    EXPECT_FALSE(facts::decode_skies(garbage));
  }
  // One byte after a complete list is ignored, and both skies still read.
  stored.push_back(7);
  store("domain_skies", stored);
  EXPECT_EQ(db->domain_skies()->size(), 2u);
}

TEST(PeekWorldOptions, ReadsAWorldBeforeItOpensAndAnswersEmptyWithoutOne) {
  testing::TempDir dir;
  // A directory with no world file answers empty options, not an error.
  EXPECT_TRUE(WorldDb::peek_world_options(dir.path())->empty());
  {
    // The connection closes at the end of this block, before the peek opens the file.
    auto c = testing::open_wal(dir.file("world.sqlite"));
    ASSERT_TRUE(c.execute_batch("CREATE TABLE other (x)"));
  }
  EXPECT_TRUE(WorldDb::peek_world_options(dir.path())->empty());  // no meta table
  {
    material::Registry registry;
    auto db = open_world_file(dir.path(), registry);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->set_world_options({{"size", "large"}}));
  }
  EXPECT_EQ(*WorldDb::peek_world_options(dir.path()), (facts::Pairs{{"size", "large"}}));
}

// ---- plans

plan::Plan sample_plan() {
  plan::Plan p;
  p.size = {3, 2, 64};
  p.names = {"m:stone", "m:dirt"};
  p.cells = {{0, 1, 0x7FFFFFF}, {5, 0, 1}, {300, 7, 0xFFFFFFFF}};  // loads as stored, unchecked
  return p;
}

TEST_F(WorldFacts, PlansSaveLoadListAndDelete) {
  // A plan never saved is no plan, not an error.
  EXPECT_EQ(*db->load_plan("m", "house"), std::nullopt);
  EXPECT_TRUE(db->plan_names("m")->empty());
  ASSERT_TRUE(db->save_plan("m", "house", plan::Plan{}));
  ASSERT_TRUE(db->save_plan("m", "house", sample_plan()));  // replaces
  ASSERT_TRUE(db->save_plan("m", "Barn", plan::Plan{{1, 1, 1}, {}, {}}));
  ASSERT_TRUE(db->save_plan("other", "house", plan::Plan{}));
  EXPECT_EQ(**db->load_plan("m", "house"), sample_plan());
  EXPECT_EQ(**db->load_plan("other", "house"), plan::Plan{});
  // Only mod m's names come back, in the query's name order, where "Barn" sorts before "house".
  EXPECT_EQ(*db->plan_names("m"), (std::vector<std::string>{"Barn", "house"}));
  // Deleting answers whether a row went: false for a name never saved or already deleted.
  EXPECT_FALSE(*db->delete_plan("m", "never"));
  EXPECT_TRUE(*db->delete_plan("m", "house"));
  EXPECT_FALSE(*db->delete_plan("m", "house"));
  EXPECT_EQ(*db->plan_names("m"), (std::vector<std::string>{"Barn"}));
}

TEST_F(WorldFacts, DamagedPlansLoadAsNone) {
  // Writes the raw blob into row ('m', 'p'), past the encoder and the compressor.
  auto put = [&](const Bytes& blob) {
    auto s = db->connection().prepare("INSERT OR REPLACE INTO mod_plans (mod_id, name, data) VALUES ('m', 'p', ?1)");
    ASSERT_TRUE(s->bind_blob(1, blob));
    ASSERT_TRUE(s->execute());
  };
  // Three size fields, no names and two entries declared, then a single u32 where an entry needs
  // three fields.
  compact::Writer w;
  for (int i = 0; i < 3; ++i) w.u16(1);
  w.len(0);
  w.len(2);
  w.u32(0);  // the encoding stops inside the entries
  Bytes truncated = std::move(w).take();
  Bytes huge_counts{0x01, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  const Bytes blobs[] = {
      text("not a zstd frame"),
      *zstd::compress(truncated),
      *zstd::compress(huge_counts),
      *zstd::compress(Bytes(1'114'113, 0)),  // decodes past the limit
      {},
  };
  // Every damaged blob loads as no plan while the load itself succeeds; this includes the one that
  // decodes to one byte more than PLAN_LIMIT (1'114'113 against 1'114'112) and the empty one.
  for (const auto& b : blobs) {
    put(b);
    auto loaded = db->load_plan("m", "p");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::nullopt);
  }
  ASSERT_TRUE(db->connection().execute_batch("UPDATE mod_plans SET data = 'text'"));
  EXPECT_FALSE(db->load_plan("m", "p"));  // a column of another type is a database error
}

// ---- maps

std::vector<std::string>* warnings = nullptr;
// log::set_capture is given this free function, so the lines reach the test through the file-level
// warnings pointer; while it is null they are dropped.
void capture(log::Level, const std::string& line) {
  if (warnings != nullptr) warnings->push_back(line);
}

TEST_F(WorldFacts, MapsKeepEverySampleBitForBit) {
  EXPECT_TRUE(db->all_maps()->empty());
  detgen::map::Map m;
  m.side = 2;
  m.scale = 16;
  m.origin_x = -5;
  m.origin_z = INT32_MAX;
  float nan_payload;
  // A NaN with a payload, to show that samples keep their exact bits.
  std::uint32_t bits = 0x7FC01234;
  std::memcpy(&nan_payload, &bits, 4);
  m.samples = {-0.0f, nan_payload, 1.5f, -std::numeric_limits<float>::infinity()};
  // The version is not saved, and every loaded map has version 1, as checked below.
  m.version = 9;
  ASSERT_TRUE(db->save_map("m", "height", m));
  ASSERT_TRUE(db->save_map("other", "height", detgen::map::Map{1, 1, 0, 0, {2.0f}, 0}));

  auto maps = *db->all_maps();
  ASSERT_EQ(maps.size(), 2u);
  // The load has no order, so the map is picked by its mod.
  const auto& got = maps[0].mod_id == "m" ? maps[0] : maps[1];
  EXPECT_EQ(got.name, "height");
  EXPECT_EQ(got.map.side, 2u);
  EXPECT_EQ(got.map.scale, 16u);
  EXPECT_EQ(got.map.origin_x, -5);
  EXPECT_EQ(got.map.origin_z, INT32_MAX);
  EXPECT_EQ(got.map.version, 1u);
  ASSERT_EQ(got.map.samples.size(), 4u);
  // Sixteen bytes are the four samples' bits: -0, the NaN payload and the infinity all survive.
  EXPECT_EQ(std::memcmp(got.map.samples.data(), m.samples.data(), 16), 0);

  detgen::map::Map big;
  big.side = 1024;
  // The largest side: its 4,194,304 sample bytes decompress within MAP_LIMIT.
  big.samples.assign(1024 * 1024, 0.5f);
  ASSERT_TRUE(db->save_map("m", "height", big));  // replaces
  maps = *db->all_maps();
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ((maps[0].mod_id == "m" ? maps[0] : maps[1]).map.samples.size(), 1024u * 1024u);
}

TEST_F(WorldFacts, MapsThatFailTheShapeChecksAreSkippedWithAWarning) {
  // frame(n) has the right decompressed length for n samples, so only the case's shape or blob is
  // at fault.
  auto frame = [](std::size_t samples) { return *zstd::compress(Bytes(samples * 4, 0)); };
  struct Case {
    std::string side, scale, origin_x, origin_z;
    Bytes blob;
    const char* warning;
  } cases[] = {
      {"-1", "1", "0", "0", frame(1), "skipping a map whose shape will not fit"},
      {"2", "4294967296", "0", "0", frame(4), "skipping a map whose shape will not fit"},
      {"2", "1", "2147483648", "0", frame(4), "skipping a map whose shape will not fit"},
      {"1025", "1", "0", "0", frame(1025 * 1025), "skipping a map with an impossible shape"},
      {"0", "1", "0", "0", frame(0), "skipping a map with an impossible shape"},
      {"2", "0", "0", "0", frame(4), "skipping a map with an impossible shape"},
      {"2", "1", "0", "0", text("not zstd"), "skipping a map that will not decompress"},
      {"2", "1", "0", "0", *zstd::compress(Bytes(15, 0)), "skipping a map of the wrong length"},
      {"2", "1", "0", "0", frame(5), "skipping a map of the wrong length"},
  };
  std::vector<std::string> lines;
  warnings = &lines;
  log::set_capture(capture);
  // The cases follow all_maps' checks in order: -1, 2^32 and 2^31 do not fit their types; a side
  // of 1025 or 0 and a scale of 0 are impossible; then come a blob that is not zstd, one of 15
  // bytes, and one of 20 bytes, where a side of 2 needs 16.
  for (const auto& c : cases) {
    lines.clear();
    ASSERT_TRUE(db->connection().execute_batch("DELETE FROM mod_maps"));
    // A good row beside the bad one shows that only the bad row is skipped and the whole load does
    // not fail.
    auto s = db->connection().prepare(
        "INSERT INTO mod_maps (mod_id, name, side, scale, origin_x, origin_z, samples) VALUES "
        "('m', 'bad', ?1, ?2, ?3, ?4, ?5), ('m', 'good', 1, 1, 0, 0, ?6)");
    ASSERT_TRUE(s->bind(1, std::stoll(c.side)));
    ASSERT_TRUE(s->bind(2, std::stoll(c.scale)));
    ASSERT_TRUE(s->bind(3, std::stoll(c.origin_x)));
    ASSERT_TRUE(s->bind(4, std::stoll(c.origin_z)));
    ASSERT_TRUE(s->bind_blob(5, c.blob));
    ASSERT_TRUE(s->bind_blob(6, frame(1)));
    ASSERT_TRUE(s->execute());
    auto maps = db->all_maps();
    ASSERT_TRUE(maps);
    ASSERT_EQ(maps->size(), 1u) << c.warning;
    EXPECT_EQ((*maps)[0].name, "good");
    ASSERT_EQ(lines.size(), 1u) << c.warning;
    // The captured line is the target, the reason, then the fields as key=value.
    EXPECT_NE(lines[0].find(std::string("vossik_core::persist: ") + c.warning + " mod_id=m name=bad"),
              std::string::npos)
        << lines[0];
  }
  // Reset before other tests run, since warnings points at this test's local vector.
  log::set_capture(nullptr);
  warnings = nullptr;

  // A side stored as text fails the whole load.
  ASSERT_TRUE(db->connection().execute_batch("UPDATE mod_maps SET side = 'wide' WHERE name = 'bad'"));
  auto failed = db->all_maps();
  ASSERT_FALSE(failed);
  // A column of a type the reader cannot take fails the load, unlike a shape that is only out of
  // range.
  EXPECT_EQ(failed.error().kind, WorldError::Kind::Sql);
}

TEST_F(WorldFacts, AMapWhoseSamplesDoNotMatchItsSideSavesAndIsSkippedOnLoad) {
  // Three samples for a side of 3, which needs 9: the save does not check, and the load skips the
  // map as the wrong length.
  ASSERT_TRUE(db->save_map("m", "short", detgen::map::Map{3, 1, 0, 0, {1, 2, 3}, 0}));
  EXPECT_TRUE(db->all_maps()->empty());
}

}  // namespace
}  // namespace vossik_core::persist
