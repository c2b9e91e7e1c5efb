/*
 * Turns queued stamps into paced edit-queue writes and keeps the bookkeeping around them. `pump`
 * takes the front stamp and builds one Batch per entry through plan_batch or schematic_batch. It
 * offers the batch's units to the edit queue and advances `progress` only once the whole batch was
 * queued or refused; a Full answer leaves the entry to be rebuilt on a later tick. For plans,
 * Written records which block indices already got a write, so a later material of that block goes
 * cell by cell; resume rebuilds that set without writing. number_past, wait_behind, discard and
 * leaving keep next_order_ above stored rows and collect rows in gone_ for the next save to
 * delete.
 */
#include "server/plans/stamps.hpp"

#include <array>
#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/log.hpp"
#include "core/persist/world_db.hpp"
#include "server/plans/log_target.hpp"

namespace vossik_server::plans {

namespace {

namespace log = vossik_core::log;
using transport::endpoint::BlockWrite;
using vossik_core::coords::BlockPos;
using vossik_core::plan::FULL_MASK;
using vossik_core::plan::Plan;

// The largest box whose written set is kept as one bit a block: every captured size.
constexpr std::uint64_t DENSE_BLOCKS = 64ull * 64 * 64;

// One write of a batch: a seed (cost 1) or a merge (cost: its cells).
struct Unit {
  bool merge = false;
  BlockWrite write;  // for a merge: the material, the block and the mask
};

// The writes of one entry, at most one per cell.
struct Batch {
  // 27 is a block's cell count: plan_batch and schematic_batch add either one unit or one per
  // masked cell, so count never passes it and a batch costs at most 27.
  std::array<Unit, 27> units;
  std::size_t count = 0;
  std::uint64_t cost = 0;

  void seed(const BlockWrite& w) {
    units[count++] = Unit{false, w};
    cost += 1;
  }
  void merge(const BlockWrite& w) {
    units[count++] = Unit{true, w};
    // Only the 27 cell bits count: a merge of mask FULL_MASK & ~1 costs 26, while a seed always
    // costs 1 whatever its mask.
    cost += static_cast<std::uint64_t>(std::popcount(w.mask & FULL_MASK));
  }
};

// Offsets are added in 64 bits, so origin x 2147483646 plus offset 2 gives 2147483648; in_range
// catches that and the entry gets no target instead of wrapping.
std::optional<BlockPos> target_of(BlockPos origin, std::int64_t dx, std::int64_t dy, std::int64_t dz) {
  const std::int64_t x = origin.x + dx;
  const std::int64_t y = origin.y + dy;
  const std::int64_t z = origin.z + dz;
  if (!std::in_range<std::int32_t>(x) || !std::in_range<std::int32_t>(y) || !std::in_range<std::int32_t>(z)) {
    return std::nullopt;
  }
  return BlockPos{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)};
}

// One cell write per cell of the mask, in cell order; false (nothing added) when a cell lies
// past the coordinate range.
bool cells_of(Batch& batch, BlockPos block, MaterialId material, std::uint32_t mask) {
  // A block spans three cells a side. All three cell coordinates on every axis must fit int32, so
  // a block whose cells pass the range yields nothing here, although a whole write of it is never
  // checked this way.
  const std::int64_t bx = std::int64_t{block.x} * 3;
  const std::int64_t by = std::int64_t{block.y} * 3;
  const std::int64_t bz = std::int64_t{block.z} * 3;
  if (!std::in_range<std::int32_t>(bx) || !std::in_range<std::int32_t>(bx + 2) || !std::in_range<std::int32_t>(by) ||
      !std::in_range<std::int32_t>(by + 2) || !std::in_range<std::int32_t>(bz) ||
      !std::in_range<std::int32_t>(bz + 2)) {
    return false;
  }
  // Bit i is cell (i % 3, (i / 3) % 3, i / 9) of the block. In block (1,-1,0), whose cells start
  // at (3,-3,0), bit 4 is cell (4,-2,0) and bit 26 is (5,-1,2). Each becomes a kind 1 write with
  // mask 0.
  for (std::uint32_t i = 0; i < 27; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    batch.seed(BlockWrite{1,
                          material,
                          {static_cast<std::int32_t>(bx + i % 3), static_cast<std::int32_t>(by + (i / 3) % 3),
                           static_cast<std::int32_t>(bz + i / 9)},
                          0});
  }
  return true;
}

BlockWrite whole_or_part(BlockPos block, MaterialId material, std::uint32_t mask) {
  // A full mask is a kind 0 write without a mask; any other mask is a kind 2 write carrying it, so
  // mask 0b11 is queued as kind 2 with mask 3.
  if (mask == FULL_MASK) return BlockWrite{0, material, {block.x, block.y, block.z}, 0};
  return BlockWrite{2, material, {block.x, block.y, block.z}, mask};
}

// The batch of a plan entry, with the entry's block index, target and name in `entry`; an
// entry that yields none (false) is done as it stands.
struct PlanEntry {
  std::uint32_t index = 0;  // the block index, for the written set
  BlockPos target;
  const std::string* name = nullptr;
};

// Each plan name's id, and the box's volume, as the stamp's first entry finds them.
void resolve_names(Stamping& s, const Plan& plan, const Names& names) {
  // Runs on a stamp's first pumped entry and from resume, and sets `resolved`, so each name is
  // looked up once per stamp. The pair index 0 / offset (0,0,0) is what a first entry of index 0
  // reuses unchanged.
  s.ids.clear();
  s.ids.reserve(plan.names.size());
  for (const std::string& name : plan.names) s.ids.push_back(names.id_of(name));
  // Entries whose index is at or past this volume are skipped, which also keeps Written's bit
  // lookups inside its vector.
  s.volume = std::uint64_t{plan.size[0]} * plan.size[1] * plan.size[2];
  s.last_index = 0;
  s.last_offset = {0, 0, 0};
  s.resolved = true;
}

bool plan_batch(Stamping& s, const Plan& plan, const Names& names, Batch& batch, PlanEntry& entry) {
  // s.progress is below plan.cells.size() here: pump only calls while progress < total.
  const vossik_core::plan::PlanCell& cell = plan.cells[s.progress];
  if (!s.resolved) resolve_names(s, plan, names);
  const std::uint32_t mask = cell.mask & FULL_MASK;
  // A material index outside the name list, an empty mask or a block outside the box make the
  // entry done with no write and no log.
  if (cell.material >= plan.names.size() || mask == 0 || cell.index >= s.volume) return false;
  const std::string& name = plan.names[cell.material];
  const std::optional<MaterialId> id = s.ids[cell.material];
  if (!id) {
    log::debug(TARGET, "a stamped plan names a material nothing registered", {{"material", name}});
    return false;
  }
  vossik_core::plan::Offset offset = s.last_offset;
  // The next index along a row is one step in x, found without offset_of. When x would reach
  // size[0] or the index jumps, offset_of recomputes it. A repeated index, such as a second
  // material of the same block, keeps the last offset.
  if (cell.index == s.last_index + 1 && offset[0] + 1 < plan.size[0]) {
    ++offset[0];
  } else if (cell.index != s.last_index) {
    offset = plan.offset_of(cell.index);
  }
  s.last_index = cell.index;
  s.last_offset = offset;
  const auto target = target_of(s.origin, offset[0], offset[1], offset[2]);
  if (!target) return false;
  // A block's first write goes whole or partial. Once an entry of the block went in, a later
  // material is added cell by cell, so it does not replace what is there. pump marks the index
  // only after the whole batch was queued.
  if (!s.written.contains(cell.index)) {
    batch.seed(whole_or_part(*target, *id, mask));
  } else if (!cells_of(batch, *target, *id, mask)) {
    return false;
  }
  // `entry` is filled only when a batch was built; pump uses it to mark the block written or to
  // log a refusal.
  entry = PlanEntry{cell.index, *target, &name};
  return true;
}

// The batch of a schematic block; false when it yields none.
bool schematic_batch(const Stamping& s, const vossik_core::detgen::buffer::StampBlock& b, const Names& names,
                     const EditQueue& queue, Batch& batch) {
  const std::uint32_t mask = b.mask & FULL_MASK;
  if (mask == 0) return false;
  const bool air = b.material == vossik_core::material::AIR;
  // Air needs no registered name. Any other id nothing names is skipped at no cost, with a debug
  // log for each such block.
  if (!air && names.name_of(b.material) == nullptr) {
    log::debug(TARGET, "a stamped schematic names a material nothing registered", {{"material", b.material}});
    return false;
  }
  const auto target = target_of(s.origin, b.dx, b.dy, b.dz);
  if (!target) return false;
  // A full mask is one whole write, also for air and for a whole material.
  if (mask == FULL_MASK) {
    batch.seed(BlockWrite{0, b.material, {target->x, target->y, target->z}, 0});
    return true;
  }
  // A partial air block empties only the masked cells, one write each: mask 0b101 at block x 3
  // writes cells x 9 and x 11.
  if (air) return cells_of(batch, *target, b.material, mask);
  // A part of a whole material is refused here, with a WARN, before the edit queue sees it; the
  // entry counts as done.
  if (queue.is_whole(b.material)) {
    log::warn(TARGET,
              "a stamped schematic names part of a whole material; a whole material is written as its own shape, "
              "with a full mask (Sub-Node Contract §7.5)",
              {{"material", b.material}, {"x", target->x}, {"y", target->y}, {"z", target->z}});
    return false;
  }
  // Any other partial block is one merge unit, costing its cell count.
  batch.merge(BlockWrite{0, b.material, {target->x, target->y, target->z}, mask});
  return true;
}

std::size_t entries_of(const Source& source) {
  return std::visit(
      [](const auto& s) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Plan>) {
          return s.cells.size();
        } else {
          return s.size();
        }
      },
      source);
}

enum class Outcome { Queued, Full, Refused };

}  // namespace

std::size_t held_bytes(const Source& source) {
  // A plan counts its own heap bytes through heap_bytes; a schematic counts its element count
  // times the element size.
  if (const Plan* plan = std::get_if<Plan>(&source)) return sizeof(Plan) + plan->heap_bytes();
  return sizeof(Schematic) + std::get<Schematic>(source).size() * sizeof(vossik_core::detgen::buffer::StampBlock);
}

void Written::reset(const Plan& plan) {
  const std::uint64_t volume = std::uint64_t{plan.size[0]} * plan.size[1] * plan.size[2];
  // A 300×1×1 box keeps (300 + 63) / 64 = 5 words of bits. A box over 64×64×64 = 262144 blocks
  // uses the hash set instead.
  dense_ = volume <= DENSE_BLOCKS;
  bits_.assign(dense_ ? (volume + 63) / 64 : 0, 0);
  sparse_.clear();
}

bool Written::contains(std::uint32_t index) const {
  // `index` must be below the volume given to reset; plan_batch and resume skip entries that are
  // not.
  if (dense_) return (bits_[index / 64] >> (index % 64) & 1u) != 0;
  return sparse_.contains(index);
}

void Written::insert(std::uint32_t index) {
  if (dense_) {
    bits_[index / 64] |= std::uint64_t{1} << (index % 64);
  } else {
    sparse_.insert(index);
  }
}

bool Stamps::enqueue(std::string domain, BlockPos origin, Source source, vossik_core::plan::Charge charge) {
  const Schematic* blocks = std::get_if<Schematic>(&source);
  // The schematic bound is checked before the lock is taken. On any refusal the source and charge
  // arguments go with the call; the tests expect the charge to be given back then.
  if (blocks != nullptr && blocks->size() > vossik_core::plan::MAX_STAMP_BLOCKS) return false;
  std::lock_guard lock(mutex_);
  // While stored rows wait behind, every new stamp is refused, so none made in this run gets ahead
  // of a stored one.
  if (queue_.size() >= MAX_STAMPS || !behind_.empty()) return false;
  Stamping s;
  s.domain = std::move(domain);
  s.source = std::move(source);
  s.origin = origin;
  s.charge = std::move(charge);
  s.order = next_order_++;
  // Only plans keep a written set; schematic blocks are always written whole, as a merge or cell
  // by cell.
  if (const Plan* plan = std::get_if<Plan>(&s.source)) s.written.reset(*plan);
  queue_.push_back(std::move(s));
  return true;
}

bool Stamps::resume(std::int64_t order, std::string domain, BlockPos origin, Source source, std::uint64_t progress,
                    vossik_core::plan::Charge charge) {
  std::lock_guard lock(mutex_);
  // Renumbers first, so even a row refused for room keeps later stamps numbered past it; that row
  // goes to gone_ for the next save to delete.
  number_past(order);
  if (queue_.size() >= MAX_STAMPS) {
    gone_.push_back(order);
    return false;
  }
  Stamping s;
  s.order = order;
  s.domain = std::move(domain);
  s.origin = origin;
  s.source = std::move(source);
  s.charge = std::move(charge);
  // A stored progress past the source's entries is clamped, so a row claiming 500 done of 300
  // resumes finished. stored equals progress, so the next write stores nothing for this stamp
  // until it moves.
  s.progress = static_cast<std::size_t>(std::min<std::uint64_t>(progress, entries_of(s.source)));
  s.stored = s.progress;
  if (const Plan* plan = std::get_if<Plan>(&s.source)) {
    // Each done entry that yielded a write marked its block written; the pump's first entry
    // after these finds the same set, so a later material of a block is still added to it.
    // The edit queue's refusals are not stored: an entry it refused before the stop counts as
    // written here, and a later material of that block is then written cell by cell.
    s.written.reset(*plan);
    resolve_names(s, *plan, *names_);
    for (std::size_t i = 0; i < s.progress; ++i) {
      const vossik_core::plan::PlanCell& cell = plan->cells[i];
      // The same skips plan_batch makes, in the same order but without logging, so only blocks
      // whose entries would have yielded a write are marked.
      if (cell.material >= plan->names.size() || (cell.mask & FULL_MASK) == 0 || cell.index >= s.volume) continue;
      if (!s.ids[cell.material]) continue;
      const vossik_core::plan::Offset offset = plan->offset_of(cell.index);
      if (!target_of(s.origin, offset[0], offset[1], offset[2])) continue;
      s.written.insert(cell.index);
    }
  }
  // Appended at the back, so stored stamps keep their order only when resumed in it.
  queue_.push_back(std::move(s));
  return true;
}

// Callers hold mutex_.
void Stamps::number_past(std::int64_t order) {
  // A row numbered past every number a stamp will ever get is left where it is.
  if (order < vossik_core::persist::MAX_STAMP_SEQ) next_order_ = std::max(next_order_, order + 1);
}

void Stamps::pass_over(std::int64_t order) {
  std::lock_guard lock(mutex_);
  number_past(order);
}

void Stamps::wait_behind(std::vector<std::int64_t> orders) {
  std::lock_guard lock(mutex_);
  for (const std::int64_t order : orders) number_past(order);
  // Numbers later stamps past every listed row, then replaces the earlier list.
  behind_ = std::move(orders);
}

std::optional<std::pair<std::int64_t, std::size_t>> Stamps::room_behind() const {
  std::lock_guard lock(mutex_);
  if (behind_.empty() || queue_.size() >= MAX_STAMPS) return std::nullopt;
  // With 5 stamps waiting the answer is the first row behind and 8 - 5 = 3 slots.
  return std::pair{behind_.front(), MAX_STAMPS - queue_.size()};
}

bool Stamps::waits_behind(std::int64_t order) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(behind_, order) != behind_.end();
}

void Stamps::discard(std::int64_t order) {
  std::lock_guard lock(mutex_);
  number_past(order);
  // The row is recorded in gone_ even though no stamp for it is in the queue.
  gone_.push_back(order);
}

void Stamps::leaving(const Stamping& s) {
  // A stamp never written has no row, so nothing is recorded for it. Callers hold mutex_.
  if (s.stored) gone_.push_back(s.order);
}

std::size_t Stamps::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t Stamps::drop_domain(std::string_view domain) {
  std::lock_guard lock(mutex_);
  // erase_if answers the number removed. Each removed stamp that has a row is recorded for
  // deletion first.
  return std::erase_if(queue_, [&](const Stamping& s) {
    if (s.domain != domain) return false;
    leaving(s);
    return true;
  });
}

std::uint64_t Stamps::pump(EditQueue& queue) {
  std::lock_guard lock(mutex_);
  std::uint64_t budget = STAMP_BUDGET;
  std::uint64_t spent = 0;
  Batch batch;
  // Stamps are served strictly from the front: the loop reaches the next stamp only after popping
  // a finished one.
  while (!queue_.empty() && budget > 0) {
    Stamping& s = queue_.front();
    const std::size_t total = entries_of(s.source);
    const Plan* plan = std::get_if<Plan>(&s.source);
    bool stopped = false;
    while (s.progress < total && budget > 0) {
      // The batch is reused per entry; only its count and cost are reset, and its old units are
      // overwritten.
      batch.count = 0;
      batch.cost = 0;
      PlanEntry entry;
      if (plan != nullptr) {
        if (!plan_batch(s, *plan, *names_, batch, entry)) batch.count = 0;
      } else if (!schematic_batch(s, std::get<Schematic>(s.source)[s.progress], *names_, queue, batch)) {
        batch.count = 0;
      }
      // An entry yielding nothing is done at no cost, so a plan of skipped entries finishes in one
      // tick without spending.
      if (batch.count == 0) {
        ++s.progress;
        continue;
      }
      // A batch that does not fit the rest of the budget waits, unless nothing was spent yet.
      if (batch.cost > budget && budget != STAMP_BUDGET) {
        stopped = true;
        break;
      }
      Outcome outcome = Outcome::Queued;
      // Units go in order, and the first answer other than Queued ends the batch. The units
      // already queued stay queued and stay counted in spent.
      for (std::size_t i = 0; i < batch.count; ++i) {
        const Unit& u = batch.units[i];
        const QueueAnswer answer =
            u.merge
                ? queue.queue_merge(s.domain, BlockPos{u.write.position[0], u.write.position[1], u.write.position[2]},
                                    u.write.material, u.write.mask)
                : queue.queue_seed(s.domain, u.write);
        if (answer != QueueAnswer::Queued) {
          outcome = answer == QueueAnswer::Full ? Outcome::Full : Outcome::Refused;
          break;
        }
        const std::uint64_t cost = u.merge ? static_cast<std::uint64_t>(std::popcount(u.write.mask & FULL_MASK)) : 1;
        spent += cost;
        budget -= std::min(cost, budget);
      }
      // progress is unchanged, so the next tick rebuilds the whole entry, and the units queued
      // this tick are offered again with the rest.
      if (outcome == Outcome::Full) {
        // Offered again from its start on a later tick.
        stopped = true;
        break;
      }
      // A refused entry counts as done. A plan's block is not marked written, so a later material
      // of that block is again written whole or partial. Schematic entries are not logged here.
      if (outcome == Outcome::Refused) {
        if (plan != nullptr) {
          log::warn(TARGET, "a stamped plan entry was refused by the edit queue; skipped",
                    {{"domain", s.domain},
                     {"material", *entry.name},
                     {"x", entry.target.x},
                     {"y", entry.target.y},
                     {"z", entry.target.z}});
        }
      } else if (plan != nullptr) {
        // A block is marked only once every unit of its entry went in.
        s.written.insert(entry.index);
      }
      ++s.progress;
    }
    // Either the edit queue filled or the budget ran out mid-stamp: the stamp stays at the front
    // and the tick ends.
    if (stopped || s.progress < total) break;
    log::debug(TARGET, "a stamp is fully queued", {{"domain", s.domain}, {"blocks", total}});
    // The finished stamp's row, if any, is recorded for deletion before the stamp is popped.
    leaving(s);
    queue_.pop_front();
  }
  return spent;
}

}  // namespace vossik_server::plans
