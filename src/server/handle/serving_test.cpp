// GCC 12 at -O1 under the sanitizers sees uninitialised bytes in the optional a dropped reply
// receiver completes with, and in the expected a broadcast receiver hands back; both are set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "server/handle/serving.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "server/world/test_support.hpp"

namespace vossik_server::handle {
namespace {

using vossik_core::chunk::Chunk;
using vossik_core::fluid::layer::FluidLayer;
using vossik_core::light::layer::LightLayer;
using world::testing::DIRT;
using world::testing::LogCapture;
using world::testing::STONE;
using Receiver = sync::OneShotReceiver<ChunkReply>;
using vossik_core::identity::PlayerUuid;

constexpr vossik_core::material::MaterialId GLASS = 4;
constexpr vossik_core::material::MaterialId LAMP = 5;

// Stone and dirt are opaque and dark, glass lets light through, a lamp glows.
light::LightTables tables() {
  light::LightTables t;
  t.passes_light = {1, 0, 0, 0, 1, 0};
  t.emission = {0, 0, 0, 0, 0, 0x0F00};
  return t;
}

// One domain's fluid: the layers taken in, and every chunk_loaded call.
class FakeFluidics final : public light::Glowing {
 public:
  [[nodiscard]] const std::set<ChunkPos>& loaded() const { return loaded_; }
  void chunk_loaded(ChunkPos pos, FluidLayer layer, const light::Chunks* chunks) {
    loads.push_back(pos);
    // Null chunks, or chunks that do not hold pos, leave this false, so a test can tell whether
    // the chunk was already resident when its fluid was taken in.
    saw_resident = chunks && chunks->contains(pos);
    loaded_.insert(pos);
    // Dry layers are not kept, so layer() answers null for a dry chunk and the lighting fake
    // reports it as not wet.
    if (!layer.is_dry()) layers_[pos] = std::move(layer);
  }
  // The lighting fake calls this through Glowing to set glowing_wet, so a stored wet layer must be
  // here by the time the chunk is lit.
  [[nodiscard]] const FluidLayer* layer(ChunkPos pos) const override {
    auto it = layers_.find(pos);
    return it == layers_.end() ? nullptr : &it->second;
  }
  // No fluid turns into a material and none falls off, so only the layers themselves affect
  // lighting here.
  [[nodiscard]] std::optional<vossik_core::material::MaterialId> material(vossik_core::fluid::FluidId) const override {
    return std::nullopt;
  }
  [[nodiscard]] std::uint8_t falloff(vossik_core::fluid::FluidId) const override { return 0; }
  [[nodiscard]] bool any_falloff() const override { return false; }

  std::vector<ChunkPos> loads;
  bool saw_resident = false;

 private:
  std::set<ChunkPos> loaded_;
  std::map<ChunkPos, FluidLayer> layers_;
};

struct FakePonds {
  // try_emplace builds an empty FakeFluidics the first time a domain is named and returns that
  // same one afterwards; find never creates one, so a null from find shows that serving never
  // touched the domain.
  FakeFluidics& of(std::string_view domain) { return worlds.try_emplace(std::string(domain)).first->second; }
  [[nodiscard]] const FakeFluidics* find(std::string_view domain) const {
    auto it = worlds.find(domain);
    return it == worlds.end() ? nullptr : &it->second;
  }
  // std::less<> lets find look up a string_view without building a std::string.
  std::map<std::string, FakeFluidics, std::less<>> worlds;
};

// One domain's light: lighting a chunk gives it a layer and reports it with `also`; a sealed
// chunk counts as a solid skip, as the light world counts them.
class FakeLighting {
 public:
  // The tables are kept for the seal check in chunk_loaded_with_fluid and are handed out by
  // tables().
  explicit FakeLighting(light::LightTables t) : tables_(std::move(t)) {}

  [[nodiscard]] const LightLayer* layer(ChunkPos pos) const {
    auto it = layers.find(pos);
    return it == layers.end() ? nullptr : &it->second;
  }
  // Records pos, notes whether the glowing store has a fluid layer there, counts a solid skip if
  // the resident chunk seals, then gives pos a fresh uniform layer. It returns pos plus `also` as
  // the chunks whose light changed: with also = {{0,-1,0}} and pos {0,0,0} the result is
  // {{0,-1,0},{0,0,0}}.
  std::set<ChunkPos> chunk_loaded_with_fluid(std::string_view domain, const world::World& world, ChunkPos pos,
                                             const light::Glowing& glowing) {
    lit.push_back(pos);
    glowing_wet = glowing.layer(pos) != nullptr;
    const Chunk* chunk = world.resident(domain, pos);
    // A chunk that is not resident in the world counts no skip.
    if (chunk && seals(*chunk, tables_.passes_light, tables_.emission)) ++skips_;
    // insert_or_assign replaces any earlier layer, so lighting a chunk twice leaves one entry.
    layers.insert_or_assign(pos, LightLayer::uniform(0xF000));
    // Copied, so the test's `also` set is the same for every call.
    std::set<ChunkPos> touched = also;
    touched.insert(pos);
    return touched;
  }
  [[nodiscard]] const light::LightTables& tables() const { return tables_; }
  [[nodiscard]] std::uint64_t solid_skips() const { return skips_; }

  std::map<ChunkPos, LightLayer> layers;
  std::vector<ChunkPos> lit;
  std::set<ChunkPos> also;
  bool glowing_wet = false;

 private:
  light::LightTables tables_;
  std::uint64_t skips_ = 0;
};

struct FakeLights {
  FakeLighting& of(std::string_view domain) {
    // A new domain gets a FakeLighting built from tables(), so its seal checks use the same tables
    // as the Seals test.
    return by_domain.try_emplace(std::string(domain), tables()).first->second;
  }
  [[nodiscard]] const FakeLighting* find(std::string_view domain) const {
    auto it = by_domain.find(domain);
    return it == by_domain.end() ? nullptr : &it->second;
  }
  std::map<std::string, FakeLighting, std::less<>> by_domain;
};

// A pool whose results the test hands over: `submit` numbers jobs from `next_sequence`, and
// `finished` gives whatever `results` holds, in that order.
struct FakePool {
  [[nodiscard]] bool all_ended() const { return ended; }
  void fault(std::span<const std::string> ids) { faults.insert(faults.end(), ids.begin(), ids.end()); }
  // Results come out in the order the test pushed them, not in sequence order. Each one leaves
  // in_flight first, so is_generating turns false for it. exchange empties results, so a second
  // call returns nothing.
  std::vector<worldgen::Done> finished() {
    for (const auto& d : results) in_flight.erase({d.domain, d.pos});
    return std::exchange(results, {});
  }
  [[nodiscard]] bool is_generating(std::string_view domain, ChunkPos pos) const {
    return in_flight.contains({std::string(domain), pos});
  }
  // Refused once `ended` is set or `limit` jobs are in flight; the last argument is ignored. Each
  // accepted job takes next_sequence and then bumps it: starting from 5, three submissions get 5,
  // 6 and 7.
  bool submit(std::string_view domain, ChunkPos pos, std::uint64_t) {
    if (ended || in_flight.size() >= limit) return false;
    in_flight.insert({std::string(domain), pos});
    jobs.push_back({std::string(domain), pos, next_sequence++});
    return true;
  }

  struct Job {
    std::string domain;
    ChunkPos pos;
    std::uint64_t sequence = 0;
  };
  bool ended = false;
  // Kept high so no test is refused by accident; the refusal test lowers it to 2.
  std::size_t limit = 1000;
  std::uint64_t next_sequence = 0;
  // Keyed by domain and position, so the same position in another domain counts as another job.
  std::set<std::pair<std::string, ChunkPos>> in_flight;
  std::vector<Job> jobs;
  std::vector<worldgen::Done> results;
  std::vector<std::string> faults;
};

// A chunk source that takes `delay` for every chunk it generates.
class SlowSource final : public world::ChunkSource {
 public:
  explicit SlowSource(std::chrono::milliseconds delay) : delay_(delay) {}
  // Delegates so both entry points pay the delay.
  Chunk generate(std::string_view d, ChunkPos p, std::uint64_t s) override {
    return generate_with_fluid(d, p, s).chunk;
  }
  world::Generated generate_with_fluid(std::string_view, ChunkPos pos, std::uint64_t) override {
    // The sleep is what makes generation outrun the real time budget in the budget test.
    std::this_thread::sleep_for(delay_);
    return {Chunk::uniform(pos, STONE), {}};
  }
  vossik_core::script::vm::Tint tint(std::string_view, ChunkPos, std::uint64_t) override {
    return vossik_core::script::vm::NEUTRAL_TINT;
  }
  std::optional<vossik_core::proto::ChunkFog> fog(std::string_view, ChunkPos, std::uint64_t) override {
    return std::nullopt;
  }
  // Faults are ignored and none is ever reported.
  void fault(std::string_view) override {}
  [[nodiscard]] std::vector<std::string> faulted() const override { return {}; }

 private:
  std::chrono::milliseconds delay_;
};

// The same Control is held by the fixture, so tests read counters such as chunks_lit from it after
// serving. The material map is the identity over 8 ids.
std::shared_ptr<transport::endpoint::Shared> make_shared_state(std::shared_ptr<sim::Control> control) {
  transport::endpoint::Startup s;
  s.control = std::move(control);
  s.material_map = vossik_core::persist::MaterialMap::identity(8);
  return transport::endpoint::Shared::create(std::move(s));
}

// A temporary world, the shared state, fake fluid and light stores and a fake pool.
class Serving : public world::testing::WorldFixture {
 protected:
  // Debug filtering lets LogCapture see the DEBUG lines that tests count; TearDown puts the filter
  // back to info.
  void SetUp() override {
    WorldFixture::SetUp();
    vossik_core::log::set_filter("debug");
  }
  void TearDown() override { vossik_core::log::set_filter("info"); }

  // Only queues the request on the shared state; nothing is answered until a serve call. No level
  // asks for the whole chunk, and a level asks for that summary.
  Receiver ask(ChunkPos pos, std::optional<std::uint8_t> level = std::nullopt, std::string_view domain = "overworld") {
    auto r = shared->request_chunk_at(domain, pos, level);
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  // A budget no answer spends on a loaded machine; the test of the budget itself passes the real one.
  static constexpr Limits ROOMY{std::chrono::hours(1), UNBOUNDED_BATCHES};
  // Serves with the fixture's own source.
  ServingReport serve(FakePool* p, Limits limits = ROOMY) { return serve_with(source, p, limits); }
  // Instantiates the serving loop with the fakes. A null pool means no workers: every chunk is
  // generated inline from `from`. `parked` is a fixture member, so requests parked in one call are
  // still waiting in the next.
  ServingReport serve_with(world::ChunkSource& from, FakePool* p, Limits limits = ROOMY) {
    return serve_chunk_requests<FakePonds, FakeLights, FakePool>(*shared, *world, from, lights, ponds, *control, p,
                                                                 parked, limits);
  }
  // Skips the queue entirely. Each call builds its own oneshot, so `last` only ever holds the
  // latest answer. The request goes to serve_one_chunk with no level, and the report is filled in
  // place.
  ServingReport serve_one(ChunkPos pos, std::string_view domain = "overworld",
                          std::optional<PlayerUuid> player = std::nullopt) {
    auto [sender, receiver] = sync::oneshot<ChunkReply>();
    last = std::make_unique<Receiver>(std::move(receiver));
    ServingReport report;
    serve_one_chunk<FakePonds, FakeLights>(
        *shared, *world, source, lights, ponds, *control,
        ChunkRequest{std::string(domain), pos, std::nullopt, std::move(sender), player}, std::nullopt, report);
    return report;
  }
  // The generated result of one job, with its summaries.
  worldgen::Done done(std::uint64_t sequence, ChunkPos pos, vossik_core::material::MaterialId m = STONE) {
    // Summaries are encoded from the same chunk and fluid the test adopts. Level n is found at
    // index n-1: a level-2 request is answered with summaries[1] and a level-3 request with
    // summaries[2]. The tint {1, 2, 3} marks an answer as carrying the worker's tint.
    worldgen::Done d;
    d.domain = "overworld";
    d.sequence = sequence;
    d.pos = pos;
    d.chunk = Chunk::uniform(pos, m);
    d.summaries = world::World::encode_chain(d.chunk, d.fluid, world->fluids(), world->db().material_map());
    d.tint = {1, 2, 3};
    return d;
  }
  // The light the player's mail received since the last take: (domain, chunk), ascending.
  std::vector<std::pair<std::string, ChunkPos>> light_sent(const PlayerUuid& player = WATCHER) {
    std::vector<std::pair<std::string, ChunkPos>> out;
    // take_light drains the mail, so a second call finds nothing; tests call it once just to clear
    // what an earlier serve sent.
    auto letters = shared->take_light(player);
    for (const auto& [pos, payload] : letters.chunks) out.emplace_back(letters.domain, pos);
    return out;
  }
  // Nothing light-related goes on the broadcast channel.
  std::size_t light_broadcast() {
    std::size_t n = 0;
    // Drains every waiting broadcast; anything that is not ChunkLight is dropped uncounted.
    while (auto item = broadcasts.try_recv()) {
      n += std::holds_alternative<vossik_core::proto::server::ChunkLight>(item->message) ? 1 : 0;
    }
    return n;
  }
  static PlayerUuid player(std::uint8_t n) {
    // Only the first byte is set, so players 1 to 4 are distinct and the rest of the id stays
    // default.
    PlayerUuid p;
    p.bytes[0] = n;
    return p;
  }
  static inline const PlayerUuid WATCHER = player(1);
  static inline const PlayerUuid ASKER = player(2);

  // The same Control is passed into the shared state, so counters raised during serving show up
  // here.
  std::shared_ptr<sim::Control> control = std::make_shared<sim::Control>();
  std::shared_ptr<transport::endpoint::Shared> shared = make_shared_state(control);
  // Subscribed when the fixture is built, so it sees every broadcast the tests cause.
  sync::Broadcast<transport::endpoint::Broadcast>::Receiver broadcasts = shared->subscribe_broadcasts();
  sync::RwLock<FakePonds> ponds;
  sync::RwLock<FakeLights> lights;
  // Requests waiting on a pool job, listed per (domain, position) in asking order.
  Parked parked;
  // Set by serve_one to the receiver of the latest request it made.
  std::unique_ptr<Receiver> last;
};

// The answer a request received: none when it was not answered at all.
std::optional<ChunkReply> reply(Receiver& r) { return r.try_receive(); }

// The first call parks the request behind a pool job. The second call finds an empty queue and no
// results, so it answers nothing and every phase time stays zero, yet it still reports one request
// pending.
TEST_F(Serving, NothingQueuedAnswersNothingAndCountsTheWaiting) {
  FakePool pool;
  Receiver parked_one = ask({9, 0, 0});
  ServingReport first = serve(&pool);
  EXPECT_EQ(first.parked, 1u);

  const ServingReport idle = serve(&pool);
  EXPECT_EQ(idle.served + idle.summaries + idle.requeued + idle.opaque + idle.parked + idle.adopted, 0u);
  EXPECT_EQ(idle.pending, 1u);
  for (auto t : {idle.gen_time, idle.light_fluid_time, idle.relight_time, idle.broadcast_time, idle.lock_time,
                 idle.fluid_load_time}) {
    EXPECT_EQ(t.count(), 0);
  }
  EXPECT_FALSE(reply(parked_one));
}

// Limits{} is the real budget and the source sleeps 35 ms per chunk. The first answer overruns the
// budget but is still sent, and the second request is put back on the queue unanswered.
TEST_F(Serving, TheFirstAnswerIsNeverCutTheSecondIsHandedBack) {
  SlowSource slow(std::chrono::milliseconds(35));
  Receiver a = ask({0, 0, 0});
  Receiver b = ask({1, 0, 0});
  const ServingReport report = serve_with(slow, nullptr, Limits{});
  EXPECT_EQ(report.served, 1u);
  EXPECT_EQ(report.requeued, 1u);
  EXPECT_GE(report.gen_time, std::chrono::milliseconds(35));
  auto answered = reply(a);
  ASSERT_TRUE(answered && *answered);
  EXPECT_FALSE(reply(b));
  ASSERT_EQ(shared->queued_chunk_requests(), 1u);
  EXPECT_EQ(shared->take_chunk_requests()[0].position, (ChunkPos{1, 0, 0}));
}

// Both requests park behind one job in asking order. The whole-chunk answer keeps the worker's
// tint and fluid. The level-2 answer has no fluid, a neutral tint and bytes from summaries[1].
TEST_F(Serving, OneJobForTwoAskersAnsweredInAskingOrder) {
  FakePool pool;
  const ChunkPos pos{4, 1, -2};
  Receiver whole = ask(pos);
  Receiver summary = ask(pos, 2);
  const ServingReport asked = serve(&pool);
  EXPECT_EQ(asked.parked, 2u);
  EXPECT_EQ(asked.pending, 2u);
  ASSERT_EQ(pool.jobs.size(), 1u);
  EXPECT_EQ(pool.jobs[0].pos, pos);
  const auto& waiting = parked.waiting.at({"overworld", pos});
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].level, std::nullopt);
  EXPECT_EQ(waiting[1].level, std::optional<std::uint8_t>(2));

  pool.results.push_back(done(0, pos));
  const ServingReport adopted = serve(&pool);
  EXPECT_EQ(adopted.adopted, 1u);
  EXPECT_EQ(adopted.served, 1u);
  EXPECT_EQ(adopted.summaries, 1u);
  EXPECT_EQ(adopted.pending, 0u);
  EXPECT_NE(world->resident("overworld", pos), nullptr);

  auto chunk = reply(whole);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->tint, (vossik_core::script::vm::Tint{1, 2, 3}));  // the worker's, not asked again
  EXPECT_TRUE((*chunk)->fluid);
  auto lod = reply(summary);
  ASSERT_TRUE(lod && *lod);
  EXPECT_FALSE((*lod)->fluid);
  EXPECT_EQ((*lod)->tint, vossik_core::script::vm::NEUTRAL_TINT);
  EXPECT_EQ((*lod)->bytes, done(0, pos).summaries[1].second);
}

// The worker's chunk blob answers a chunk adopted as the worker made it; a chunk that became
// resident meanwhile is encoded as it is.
TEST_F(Serving, TheWorkersBlobAnswersOnlyTheChunkItMade) {
  // The x coordinate differs per pass, so the second pass does not find the first pass's chunk. In
  // the second pass a dirt chunk is adopted before the worker's stone result arrives.
  const std::vector<std::uint8_t> worker_blob{7, 7, 7};
  for (const bool resident_before : {false, true}) {
    SCOPED_TRACE(resident_before ? "resident meanwhile" : "adopted as made");
    FakePool pool;
    const ChunkPos pos{resident_before ? 1 : 0, 3, 0};
    Receiver whole = ask(pos);
    serve(&pool);
    if (resident_before) {
      ASSERT_TRUE(world->adopt_generated("overworld", pos, Chunk::uniform(pos, DIRT), {}));
    }
    worldgen::Done made = done(pool.jobs.at(0).sequence, pos);
    made.blob = worker_blob;
    pool.results.push_back(std::move(made));
    serve(&pool);
    auto answer = reply(whole);
    ASSERT_TRUE(answer && *answer);
    const Chunk* held = world->resident("overworld", pos);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ((*answer)->bytes, resident_before ? *world->db().encode("overworld", pos, *held) : worker_blob);
  }
}

// With next_sequence at 5 the jobs are 5, 6 and 7. Results 7 and 5 arrive in that order, but both
// arrival and lighting run 5 then 7, and request b stays unanswered behind job 6.
TEST_F(Serving, ResultsAreAdoptedInJobOrderWhateverOrderTheyFinished) {
  FakePool pool;
  pool.next_sequence = 5;
  Receiver a = ask({5, 0, 0});
  Receiver b = ask({6, 0, 0});
  Receiver c = ask({7, 0, 0});
  serve(&pool);
  ASSERT_EQ(pool.jobs.size(), 3u);
  EXPECT_EQ(pool.jobs[2].sequence, 7u);

  pool.results.push_back(done(7, {7, 0, 0}));
  pool.results.push_back(done(5, {5, 0, 0}));
  const ServingReport report = serve(&pool);
  EXPECT_EQ(report.adopted, 2u);
  EXPECT_EQ(report.pending, 1u);  // job 6 still out
  EXPECT_EQ(world->spaces().at("overworld").arrived, (std::vector<ChunkPos>{{5, 0, 0}, {7, 0, 0}}));
  EXPECT_EQ(lights.read()->find("overworld")->lit, (std::vector<ChunkPos>{{5, 0, 0}, {7, 0, 0}}));
  EXPECT_TRUE(reply(a));
  EXPECT_FALSE(reply(b));
  EXPECT_TRUE(reply(c));
}

// Only level 3 is asked for, so the answer is summaries[2]. The chunk itself is not held, yet all
// five summary levels are stored; the worker's fault is passed on to the pool.
TEST_F(Serving, ASummaryOnlyResultStaysOutOfMemoryItsSummariesStored) {
  FakePool pool;
  const ChunkPos pos{2, 2, 2};
  Receiver r = ask(pos, 3);
  serve(&pool);
  ASSERT_EQ(pool.jobs.size(), 1u);
  worldgen::Done result = done(0, pos);
  result.faulted = {"broken"};
  const auto expected = result.summaries[2].second;
  pool.results.push_back(std::move(result));
  const ServingReport report = serve(&pool);
  EXPECT_EQ(report.summaries, 1u);
  EXPECT_EQ(report.served, 0u);
  EXPECT_EQ(world->resident("overworld", pos), nullptr);
  auto answer = reply(r);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->bytes, expected);
  // load_summary's outer value says the read worked, and the inner optional says a row was there.
  for (std::uint8_t level = 1; level <= 5; ++level) {
    auto stored = world->db().load_summary("overworld", level, pos);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->has_value()) << int(level);
  }
  EXPECT_EQ(pool.faults, std::vector<std::string>{"broken"});  // a worker's fault reaches every worker
}

TEST_F(Serving, TheSummariesOneCallAdoptsAreStoredTogetherWhenItReturns) {
  FakePool pool;
  const ChunkPos positions[] = {{4, 0, 0}, {5, 0, 0}, {6, 0, 0}};
  std::vector<Receiver> asked;
  for (const ChunkPos pos : positions) asked.push_back(ask(pos, 2));
  serve(&pool);
  ASSERT_EQ(pool.jobs.size(), 3u);
  for (std::uint64_t job = 0; job < 3; ++job) pool.results.push_back(done(job, positions[job]));
  (void)world->calls().take();
  const ServingReport report = serve(&pool);
  EXPECT_EQ(report.summaries, 3u);
  for (Receiver& r : asked) EXPECT_TRUE(reply(r));

  std::size_t writes = 0;
  for (const auto& call : world->calls().take()) writes += call.label == world::sqlclock::label::SAVE_SUMMARIES ? 1 : 0;
  EXPECT_EQ(writes, 1u) << "one transaction for the call";
  auto rows = world->db().connection().prepare("SELECT COUNT(*) FROM chunk_summaries");
  ASSERT_TRUE(rows && *(*rows).step());
  // Three chunks times five levels gives 15 rows.
  EXPECT_EQ(*(*rows).column_i64(0), 15) << "five levels of each chunk";
  EXPECT_EQ(world->db().summary_rows(), 15u);
}

// Request b is level 1, so two whole answers and one summary result. A stopped pool puts the
// parked requests back at the front of the queue and serves them inline. Position {2,0,0} never
// arrives because only its summary was asked for.
TEST_F(Serving, StoppedWorkersHandTheWaitingBackAndTheTickAnswersThem) {
  FakePool pool;
  Receiver a = ask({1, 0, 0});
  Receiver b = ask({2, 0, 0}, 1);
  serve(&pool);
  ASSERT_EQ(parked.waiting.size(), 2u);
  Receiver later = ask({3, 0, 0});

  pool.ended = true;
  const ServingReport report = serve(&pool);
  EXPECT_TRUE(parked.waiting.empty());
  EXPECT_EQ(report.served, 2u);
  EXPECT_EQ(report.summaries, 1u);
  EXPECT_EQ(report.pending, 0u);
  EXPECT_EQ(pool.jobs.size(), 2u);  // nothing more went to the stopped pool
  // The waiting requests went to the front: they were answered before the later one.
  EXPECT_EQ(world->spaces().at("overworld").arrived, (std::vector<ChunkPos>{{1, 0, 0}, {3, 0, 0}}));
  for (Receiver* r : {&a, &b, &later}) {
    auto answer = reply(*r);
    ASSERT_TRUE(answer && *answer);
  }
}

// Levels 0 and 6 fall outside 1 to 5. Each gets an empty reply counted as a summary, and each logs
// one debug line.
TEST_F(Serving, LevelsOutsideOneToFiveAreRefusedWithoutAJob) {
  LogCapture logs;
  FakePool pool;
  Receiver zero = ask({0, 0, 0}, 0);
  Receiver six = ask({0, 0, 0}, 6);
  const ServingReport report = serve(&pool);
  EXPECT_EQ(report.summaries, 2u);
  EXPECT_TRUE(pool.jobs.empty());
  for (Receiver* r : {&zero, &six}) {
    auto answer = reply(*r);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);  // an empty answer, not silence
  }
  EXPECT_EQ(logs.count("DEBUG vossik_server::handle: could not summarise: there is no LOD level 0"), 1u);
  EXPECT_EQ(logs.count("could not summarise: there is no LOD level 6"), 1u);
}

// The pool is null, so all 30 requests are generated inline within the one call.
TEST_F(Serving, BatchesAreTakenUntilTheQueueIsEmpty) {
  std::vector<Receiver> receivers;
  for (int i = 0; i < 30; ++i) receivers.push_back(ask({i, 0, 0}));
  // A budget no answer can spend: only the queue running empty ends the call.
  const ServingReport report = serve(nullptr, Limits{std::chrono::hours(1), UNBOUNDED_BATCHES});
  EXPECT_EQ(report.served, 30u);
  EXPECT_EQ(report.requeued, 0u);
  EXPECT_EQ(shared->queued_chunk_requests(), 0u);
  for (Receiver& r : receivers) {
    auto answer = reply(r);
    ASSERT_TRUE(answer && *answer);
  }
}

// With a limit of 2, x = 0 and 1 are parked. The third submit is refused, which ends the call, and
// x = 2, 3 and 4 go back to the queue in order.
TEST_F(Serving, ARefusingPoolEndsTheCallAndKeepsTheRestInOrder) {
  FakePool pool;
  pool.limit = 2;
  std::vector<Receiver> receivers;
  for (int i = 0; i < 5; ++i) receivers.push_back(ask({i, 0, 0}));
  const ServingReport report = serve(&pool);
  EXPECT_EQ(report.parked, 2u);
  EXPECT_EQ(report.requeued, 3u);
  auto back = shared->take_chunk_requests();
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].position.x, static_cast<int>(i) + 2);
}

TEST_F(Serving, StoredChunksAndSummariesAreAnsweredWithoutAJob) {
  FakePool pool;
  // Saving then unloading leaves chunk {0,0,0} only in the database, so serving must load it and
  // its summary from there.
  make_dirty("overworld", 1);  // {0, 0, 0} resident
  ASSERT_EQ(world->save_dirty_within(std::chrono::seconds(5)).first, 1u);
  ASSERT_TRUE(world->unload("overworld", {0, 0, 0}));
  Receiver whole = ask({0, 0, 0});
  Receiver lod = ask({0, 0, 0}, 1);
  const ServingReport report = serve(&pool);
  EXPECT_TRUE(pool.jobs.empty());
  EXPECT_EQ(report.served, 1u);
  EXPECT_EQ(report.summaries, 1u);
  for (Receiver* r : {&whole, &lod}) {
    auto answer = reply(*r);
    ASSERT_TRUE(answer && *answer);
  }
}

// ---- one chunk

// Writes every block of a stone chunk as `value`.
Chunk filled(ChunkPos pos, const vossik_core::block::BlockValue& value) {
  Chunk c = Chunk::uniform(pos, STONE);
  // 16 × 16 × 16 = 4096 writes, so every block takes the same value.
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) c.set_block_local(x, y, z, value);
    }
  }
  return c;
}

TEST(Seals, OnlyOneOpaqueDarkWholeMaterialThroughout) {
  using vossik_core::block::Mixed;
  using vossik_core::block::Partial;
  using vossik_core::block::Whole;
  const light::LightTables t = tables();
  Chunk odd = Chunk::uniform({}, STONE);
  odd.set_block_local(3, 4, 5, Whole{DIRT});
  Mixed mixed;
  mixed.cells.fill(STONE);
  mixed.cells[0] = DIRT;
  const std::vector<std::pair<std::string, Chunk>> cases = {
      {"whole stone", Chunk::uniform({}, STONE)},
      {"whole dirt", Chunk::uniform({}, DIRT)},
      {"a material past both tables", Chunk::uniform({}, 40)},
      {"one odd block", odd},
      {"all air", Chunk::uniform({}, vossik_core::material::AIR)},
      {"glass lets light through", Chunk::uniform({}, GLASS)},
      {"a lamp glows", Chunk::uniform({}, LAMP)},
      {"partial blocks throughout", filled({}, Partial{STONE, 0x3FFF})},
      {"mixed blocks throughout", filled({}, mixed)},
  };
  // Only chunks whose every block is one whole material that neither passes light nor emits seal,
  // and material 40, beyond both tables, counts as such. One dirt block in stone breaks it even
  // though each material seals alone.
  const std::vector<bool> expected = {true, true, true, false, false, false, false, false, false};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seals(cases[i].second, t.passes_light, t.emission), expected[i]) << cases[i].first;
  }
}

// The first serve creates the domain's light world and counts one opaque chunk; the second chunk
// seals. Block x 40 lies in chunk x 2 at 16 blocks per chunk, so the edit makes the next chunk
// mixed and it is not sealed.
TEST_F(Serving, TheFirstChunkOfADomainIsNotSealedLaterOnesAre) {
  ServingReport first = serve_one({0, 0, 0});
  auto a = reply(*last);
  ASSERT_TRUE(a && *a);
  EXPECT_FALSE((*a)->sealed);  // no light world yet when the flag is taken
  EXPECT_EQ(first.opaque, 1u);
  EXPECT_EQ(control->chunks_lit.load(), 1u);

  serve_one({1, 0, 0});
  auto b = reply(*last);
  ASSERT_TRUE(b && *b);
  EXPECT_TRUE((*b)->sealed);

  ASSERT_TRUE(world->apply("overworld", vossik_core::proto::edit::Block{{40, 3, 3}, DIRT}, source));
  serve_one({2, 0, 0});
  auto c = reply(*last);
  ASSERT_TRUE(c && *c);
  EXPECT_FALSE((*c)->sealed);
}

TEST_F(Serving, ADryChunkCarriesTheOneByteFluidPayloadAndItsLooks) {
  // The fixture source is set to answer this tint and fog, which the reply must carry unchanged.
  source.tint_answer = {9, 8, 7};
  source.fog_answer = vossik_core::proto::ChunkFog{};
  source.fog_answer->visibility = 5;
  serve_one({0, 3, 0});
  auto answer = reply(*last);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->fluid, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0}));
  EXPECT_EQ((*answer)->tint, (vossik_core::script::vm::Tint{9, 8, 7}));
  ASSERT_TRUE((*answer)->fog);
  EXPECT_EQ((*answer)->fog->visibility, 5);
  auto encoded = world->db().encode("overworld", {0, 3, 0}, *world->resident("overworld", {0, 3, 0}));
  ASSERT_TRUE(encoded);
  EXPECT_EQ((*answer)->bytes, *encoded);
}

TEST_F(Serving, StoredFluidIsTakenInOnceLitWithAndSent) {
  const ChunkPos pos{1, 1, 1};
  // A single wet block at index 17 of 4096, saved before serving, so serving has to load it from
  // the database.
  std::vector<vossik_core::fluid::Fluid> states(4096, 0);
  states[17] = vossik_core::fluid::make_state(1, 27);
  const FluidLayer wet = FluidLayer::from_blocks(states);
  ASSERT_TRUE(world->db().save_chunk_fluid_in("overworld", pos, wet));
  serve_one(pos);
  auto answer = reply(*last);
  ASSERT_TRUE(answer && *answer);
  // The fluid payload is the codec's encoding of the stored layer, and the layer was already in
  // the ponds when the chunk was lit.
  EXPECT_EQ((*answer)->fluid, std::optional(vossik_core::fluid::codec::encode(wet)));
  EXPECT_TRUE(lights.read()->find("overworld")->glowing_wet);
  const auto p = ponds.read();  // after the light, as the tick takes them
  const FakeFluidics* fluidics = p->find("overworld");
  ASSERT_NE(fluidics, nullptr);
  EXPECT_EQ(fluidics->loads, std::vector<ChunkPos>{pos});  // the second pass found it loaded
  EXPECT_TRUE(fluidics->saw_resident);
}

TEST_F(Serving, FluidThatCannotBeLoadedServesDryAndSaysSoEachPass) {
  LogCapture logs;
  // Dropping the table makes every fluid load fail. Both passes log the failure, the answer goes
  // out dry, and chunk_loaded is never called.
  exec("DROP TABLE chunk_fluid");
  serve_one({0, 0, 0});
  auto answer = reply(*last);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->fluid, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0}));
  EXPECT_EQ(logs.count("could not load a chunk's fluid: "), 2u);
  EXPECT_TRUE(ponds.read()->find("overworld")->loads.empty());
}

// The watcher holds both chunks; the asker holds only the one it asks for, and gets its light
// with the answer, never through its mail.
TEST_F(Serving, AChunksLightGoesWithItsAnswerAndWhatItChangedToTheHolders) {
  // Lighting any chunk will also report {0,-1,0} as changed. The first serve lights {0,-1,0}, and
  // light_sent then clears the watcher's mail.
  lights.write()->of("overworld").also = {{0, -1, 0}};
  shared->hold_light(WATCHER, "overworld", {0, -1, 0});
  shared->hold_light(WATCHER, "overworld", {0, 0, 0});
  shared->hold_light(ASKER, "overworld", {0, 0, 0});
  serve_one({0, -1, 0});
  light_sent();
  // Lighting the chunk changes the one below, which goes to the watcher with the chunk itself.
  serve_one({0, 0, 0}, "overworld", ASKER);
  EXPECT_EQ(light_sent(),
            (std::vector<std::pair<std::string, ChunkPos>>{{"overworld", {0, -1, 0}}, {"overworld", {0, 0, 0}}}));
  EXPECT_TRUE(light_sent(ASKER).empty());
  auto answer = reply(*last);
  ASSERT_TRUE(answer && *answer);
  ASSERT_TRUE((*answer)->light);
  EXPECT_EQ(*(*answer)->light, vossik_core::light::codec::encode(*lights.read()->find("overworld")->layer({0, 0, 0})));

  // A lit chunk is not lit again and changes nothing: only its answer carries its light.
  const ServingReport again = serve_one({0, 0, 0}, "overworld", ASKER);
  // Still two lit chunks and two in the counter: the third serve found {0,0,0} already lit.
  EXPECT_EQ(lights.read()->find("overworld")->lit.size(), 2u);
  EXPECT_EQ(control->chunks_lit.load(), 2u);
  EXPECT_EQ(again.opaque, 0u);
  EXPECT_TRUE(light_sent().empty());
  EXPECT_TRUE(light_sent(ASKER).empty());
  answer = reply(*last);
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((*answer)->light);
  EXPECT_EQ(light_broadcast(), 0u);
}

TEST_F(Serving, PostedLightGoesToTheHoldersOfEachChunkSkippingChunksWithoutALayer) {
  FakeLighting lighting(tables());
  // {0,0,0} is held but has no layer, so it is skipped below.
  lighting.layers.emplace(ChunkPos{2, 0, 0}, LightLayer::uniform(1));
  lighting.layers.emplace(ChunkPos{-1, 5, 0}, LightLayer::uniform(2));
  lighting.layers.emplace(ChunkPos{2, -3, 0}, LightLayer::uniform(3));
  for (const ChunkPos pos : {ChunkPos{2, 0, 0}, ChunkPos{0, 0, 0}, ChunkPos{-1, 5, 0}}) {
    shared->hold_light(WATCHER, "nether", pos);
  }
  shared->hold_light(ASKER, "nether", {2, -3, 0});
  shared->hold_light(player(3), "overworld", {2, 0, 0});  // the same chunk of another domain
  // An empty change set sends nothing.
  post_light(*shared, "nether", lighting, {});
  EXPECT_TRUE(light_sent().empty());
  // The watcher receives its two chunks in ascending order. The asker gets only {2,-3,0}, player 3
  // holds that chunk in another domain and gets nothing, and player 4 holds nothing.
  post_light(*shared, "nether", lighting, {{2, 0, 0}, {0, 0, 0}, {-1, 5, 0}, {2, -3, 0}});
  EXPECT_EQ(light_sent(),
            (std::vector<std::pair<std::string, ChunkPos>>{{"nether", {-1, 5, 0}}, {"nether", {2, 0, 0}}}));
  EXPECT_EQ(light_sent(ASKER), (std::vector<std::pair<std::string, ChunkPos>>{{"nether", {2, -3, 0}}}));
  EXPECT_TRUE(light_sent(player(3)).empty());
  EXPECT_TRUE(light_sent(player(4)).empty());
  EXPECT_EQ(light_broadcast(), 0u);
}

TEST_F(Serving, AChunkThatCannotBeMadeResidentGetsAnEmptyAnswerAndNoLight) {
  LogCapture logs;
  // Chunks in this sparse domain cannot be made resident, so the reply is empty, one debug line
  // names the position, and neither light nor fluid time is spent.
  world->sparse_domains().insert("void");
  const ServingReport report = serve_one({0, 0, 0}, "void");
  auto answer = reply(*last);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(light_sent().empty());
  EXPECT_EQ(logs.count("DEBUG vossik_server::handle: could not load chunk: "), 1u);
  EXPECT_EQ(logs.count("pos=ChunkPos { x: 0, y: 0, z: 0 }"), 1u);
  EXPECT_EQ(report.light_fluid_time.count(), 0);
  EXPECT_EQ(control->chunks_lit.load(), 0u);
}

TEST_F(Serving, AGoneRequesterIsServedAndItsAnswerDropped) {
  { Receiver gone = ask({0, 0, 0}); }
  const ServingReport report = serve(nullptr);
  EXPECT_EQ(report.served, 1u);
  EXPECT_NE(world->resident("overworld", {0, 0, 0}), nullptr);
}

// The server's own stores: a stone chunk lit by the solid shortcut, then sealed when asked again.
TEST_F(Serving, TheServersOwnStoresServeAndLight) {
  // The real stores serve two requests for one chunk with no pool. The first is lit through the
  // solid shortcut and counted once as opaque, the second is sealed, and both answers carry light.
  sync::RwLock<light::Lights> real_lights(light::LightTables{{}, {1}, {}});
  sync::RwLock<fluid::Ponds> real_ponds(vossik_core::fluid::Fluids{}, fluid::Absorbs{});
  Receiver a = ask({0, 0, 0});
  Receiver b = ask({0, 0, 0});
  const ServingReport report = serve_chunk_requests<fluid::Ponds, light::Lights, worldgen::Pool>(
      *shared, *world, source, real_lights, real_ponds, *control, nullptr, parked, ROOMY);
  EXPECT_EQ(report.served, 2u);
  EXPECT_EQ(report.opaque, 1u);
  auto first = reply(a);
  auto second = reply(b);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_FALSE((*first)->sealed);
  EXPECT_TRUE((*second)->sealed);
  EXPECT_TRUE((*first)->light && (*second)->light);
  EXPECT_TRUE(light_sent().empty());
  EXPECT_NE(real_lights.read()->find("overworld")->layer({0, 0, 0}), nullptr);
  EXPECT_TRUE(real_ponds.read()->find("overworld")->loaded().contains(ChunkPos{0, 0, 0}));
}

}  // namespace
}  // namespace vossik_server::handle
