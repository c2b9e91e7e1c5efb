// The paced stamp queue. A stamp (a plan, or a generator schematic's blocks) is not written
// at once: it waits here, and once per tick `pump` turns the next entries of the front stamps
// into block writes for the edit queue, at most 256 write units a tick (a seed costs 1, a
// merge its cells). An entry counts as done only once all its writes went out in one tick;
// one the edit queue fills up partway through is offered again whole later, so a block is
// never left half written by the pacing. At most 8 stamps wait; they are served strictly in
// order.
//
// A full edit queue only delays a stamp: the entry is built and offered again on a later
// tick. A write the edit queue refuses outright can never go in, so its entry is skipped
// with a WARN and counts as done, as do entries naming a material nothing registered.
//
// The queue is part of every save's moment: `write` stores it in the save's transaction (a
// stamp's source once, by the first save after it was queued, then only its entries done; a
// stamp gone since loses its row), and `adopt` records what the file holds once the save
// commits. At start the stored stamps come back with `resume`, in order, going on from the
// entry after their last done one; the blocks a save holds are those of the entries done.
//
// `enqueue` and `waiting` run on the simulation thread from script functions, `pump` from
// the tick on the same thread; each holds the queue's mutex for its whole call, the pump
// while it calls the edit queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/coords.hpp"
#include "core/detgen/buffer.hpp"
#include "core/persist/error.hpp"
#include "core/plan.hpp"
#include "server/plans.hpp"
#include "server/plans/names.hpp"

namespace vossik_core::persist {
class WorldDb;
struct StampRow;
}  // namespace vossik_core::persist

namespace vossik_server::plans {

// Write units one tick may hand to the edit queue.
inline constexpr std::uint64_t STAMP_BUDGET = 256;
// Stamps that may wait at once.
inline constexpr std::size_t MAX_STAMPS = 8;

// What a stamp writes: a stored plan, or a schematic's blocks (offsets in blocks).
using Schematic = std::vector<vossik_core::detgen::buffer::StampBlock>;
using Source = std::variant<vossik_core::plan::Plan, Schematic>;

// The bytes a queued source holds, as a mod is charged for it while its stamp waits.
[[nodiscard]] std::size_t held_bytes(const Source& source);

// The plan offsets (as block indices) a stamp has written, so that a later material of the
// same block is added cell by cell instead of replacing it.
class Written {
 public:
  void reset(const vossik_core::plan::Plan& plan);
  [[nodiscard]] bool contains(std::uint32_t index) const;
  void insert(std::uint32_t index);

 private:
  std::vector<std::uint64_t> bits_;           // a box of captured size: one bit a block
  std::unordered_set<std::uint32_t> sparse_;  // a larger stored box
  bool dense_ = true;
};

struct Stamping {
  std::int64_t order = 0;  // its key in the stored queue
  std::optional<std::size_t> stored;  // the entries done as the file holds them; none without a row
  std::string domain;
  Source source;
  vossik_core::coords::BlockPos origin;
  std::size_t progress = 0;  // entries done
  Written written;           // plans only
  // Each plan name's id, resolved once when the stamp is first pumped.
  std::vector<std::optional<MaterialId>> ids;
  bool resolved = false;
  // The box's block count and the last entry's index and offset: entries mostly follow one
  // another, so the next offset is found without dividing.
  std::uint64_t volume = 0;
  std::uint32_t last_index = 0;
  vossik_core::plan::Offset last_offset{};
  vossik_core::plan::Charge charge;  // the host's charge for `source`, given back when done
};

// What a save wrote of the queue, for `adopt` once it commits.
struct StampsWritten {
  std::vector<std::pair<std::int64_t, std::size_t>> rows;  // each written row and its progress
  std::vector<std::int64_t> deleted;
};

class Stamps {
 public:
  explicit Stamps(std::shared_ptr<const Names> names) : names_(std::move(names)) {}

  // Appends a stamp with nothing done; false when 8 already wait, when stored stamps still wait
  // behind the queue (`wait_behind`), or when a schematic holds more than MAX_STAMP_BLOCKS
  // blocks (a start could not read its row back).
  bool enqueue(std::string domain, vossik_core::coords::BlockPos origin, Source source,
               vossik_core::plan::Charge charge = {});
  // Writes this tick's batches; answers the units spent.
  std::uint64_t pump(EditQueue& queue);
  [[nodiscard]] std::size_t waiting() const;
  // Drops every stamp aimed at the domain, done or not (it was destroyed); answers how many.
  std::size_t drop_domain(std::string_view domain);
  [[nodiscard]] const Names& names() const { return *names_; }

  // Writes the queue as it stands into the open transaction of a save; the first failure ends
  // it. Nothing here changes until `adopt` is given the answer after the save commits.
  std::expected<StampsWritten, vossik_core::persist::WorldError> write(vossik_core::persist::WorldDb& db) const;
  void adopt(const StampsWritten& written);
  // Puts a stored stamp back at the end of the queue, its row already in the file, with its
  // entries done; a plan's materials are resolved anew and what its done entries wrote is
  // rebuilt without writing anything. False when 8 already wait: its row is then deleted by
  // the next save.
  bool resume(std::int64_t order, std::string domain, vossik_core::coords::BlockPos origin, Source source,
              std::uint64_t progress, vossik_core::plan::Charge charge);
  // The source a stored row gives this build, its schematic material names resolved anew;
  // the row's own copy of the blocks is let go.
  [[nodiscard]] Source source_of(vossik_core::persist::StampRow& row) const;
  // Numbers later stamps past a stored row left as it is (one that cannot be read).
  void pass_over(std::int64_t order);
  // The stored rows, in order, that a start did not decode for want of room: they wait behind
  // the queue and resume, as it makes room, before any new stamp is taken, so that no stamp
  // made in this run builds before one that was waiting at its start. Replaces the earlier
  // list; later stamps are numbered past them.
  void wait_behind(std::vector<std::int64_t> orders);
  // The first row waiting behind and how many rows the queue has room for now; none when no
  // row waits or the queue is full.
  [[nodiscard]] std::optional<std::pair<std::int64_t, std::size_t>> room_behind() const;
  [[nodiscard]] bool waits_behind(std::int64_t order) const;
  // A stored row that will never resume: later stamps are numbered past it, and the next save
  // deletes it.
  void discard(std::int64_t order);

 private:
  // Records that a stamp leaving the queue leaves its row for the next save to delete.
  void leaving(const Stamping& s);
  void number_past(std::int64_t order);

  std::shared_ptr<const Names> names_;
  mutable std::mutex mutex_;
  std::deque<Stamping> queue_;
  std::int64_t next_order_ = 1;
  std::vector<std::int64_t> gone_;  // rows whose stamp is done or dropped
  std::vector<std::int64_t> behind_;  // stored rows waiting behind the queue, in order
};

}  // namespace vossik_server::plans
