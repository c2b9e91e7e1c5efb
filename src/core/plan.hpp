// Plans: boxes of blocks a mod captured from the world to build again elsewhere. Materials
// are kept by name, so a plan outlives changes to the world's material ids.
//
// A plan is a plain value. It never holds air: a block without an entry is no block, and a
// block of several materials has one entry per material. `set` keeps the limits (65,536
// entries, 65,536 names, offsets inside the size); everything that builds a plan goes
// through it or keeps the same rules.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/coords.hpp"

namespace vossik_core::detgen::buffer {
struct StampBlock;
}

namespace vossik_core::plan {

// The mask of every cell of a block.
inline constexpr std::uint32_t FULL_MASK = 0x7FF'FFFF;
// The longest side of a captured box, in blocks.
inline constexpr std::uint32_t MAX_EXTENT = 64;
inline constexpr std::size_t MAX_ENTRIES = 65'536;
inline constexpr std::size_t MAX_NAMES = 65'536;
// The most blocks a stamped schematic may hold: a stamp is written over many ticks and kept
// in every save while it waits, so its source stays within what a start reads back.
inline constexpr std::size_t MAX_STAMP_BLOCKS = std::size_t{1} << 20;
// The name recorded for a material the name table does not know.
inline constexpr std::string_view UNKNOWN_NAME = "engine:unknown";
// The stored (encoded and compressed) bytes of all of one mod's plans together.
inline constexpr std::uint64_t QUOTA_BYTES = 64ULL * 1024 * 1024;

using Offset = std::array<std::uint16_t, 3>;

// Why a capture failed, in the order the checks meet them.
namespace capture_error {
struct TooBig {
  std::string_view axis;  // "x", "y" or "z": the first axis too long
  std::uint64_t extent = 0;
  friend bool operator==(const TooBig&, const TooBig&) = default;
};
struct TooManyBlocks {
  friend bool operator==(const TooManyBlocks&, const TooManyBlocks&) = default;
};
struct OutsidePlan {
  Offset offset{};
  Offset size{};
  friend bool operator==(const OutsidePlan&, const OutsidePlan&) = default;
};
struct TooManyNames {
  friend bool operator==(const TooManyNames&, const TooManyNames&) = default;
};
struct NoWorld {
  friend bool operator==(const NoWorld&, const NoWorld&) = default;
};
struct NotLoaded {
  coords::BlockPos pos;  // the first block of the box whose chunk is not resident
  friend bool operator==(const NotLoaded&, const NotLoaded&) = default;
};
}  // namespace capture_error

using CaptureError = std::variant<capture_error::TooBig, capture_error::TooManyBlocks, capture_error::OutsidePlan,
                                  capture_error::TooManyNames, capture_error::NoWorld, capture_error::NotLoaded>;

// The short reason scripts are given: "too big", "too many blocks", "refused", "no world" or
// "not loaded".
[[nodiscard]] std::string_view reason_of(const CaptureError& error);

// One block's entry: its index in the box, x + size_x * (y + size_y * z); the position of
// its material's name in the plan's names; its 27-bit cell mask.
struct PlanCell {
  std::uint32_t index = 0;
  std::uint16_t material = 0;
  std::uint32_t mask = 0;
  friend bool operator==(const PlanCell&, const PlanCell&) = default;
};

struct Plan {
  std::array<std::uint16_t, 3> size{0, 0, 0};  // the box size in blocks, x, y, z
  std::vector<std::string> names;              // material names, each once, in first-use order
  std::vector<PlanCell> cells;                 // one entry per block and material it holds
  friend bool operator==(const Plan&, const Plan&) = default;

  // Records one entry. Checks, in order: the offset lies inside `size` (else OutsidePlan); a
  // mask of 0 records nothing; fewer than 65,536 entries are held (else TooManyBlocks); the
  // name is found by its bytes or appended while fewer than 65,536 are held (else
  // TooManyNames).
  std::expected<void, CaptureError> set(Offset offset, std::string_view name, std::uint32_t mask);
  // Units (cells) per material name over the entries whose name index is valid.
  [[nodiscard]] std::map<std::string, std::uint64_t> tally() const;
  // The x, y, z offset of a block index within `size` (a size with a zero side gives 0s).
  [[nodiscard]] Offset offset_of(std::uint32_t index) const;
  // The block index of an offset.
  [[nodiscard]] std::uint32_t index_of(Offset offset) const {
    return (static_cast<std::uint32_t>(offset[2]) * size[1] + offset[1]) * size[0] + offset[0];
  }
  // The heap bytes the plan holds, for hosts that charge what they keep.
  [[nodiscard]] std::size_t heap_bytes() const;
};

// Why a plan was not saved: the store failed (the server logs why), or the mod's plans would
// pass QUOTA_BYTES with it.
struct SaveRefusal {
  enum class Kind { Failed, OverQuota };
  Kind kind = Kind::Failed;
  std::uint64_t held = 0;  // OverQuota: the stored bytes of the mod's other plans
  std::uint64_t size = 0;  // OverQuota: the stored bytes this plan would take
  friend bool operator==(const SaveRefusal&, const SaveRefusal&) = default;
};

// Memory a script host charged for a stamp's copy of its source, given back when the last
// holder drops it. An empty charge gives back nothing.
class Charge {
 public:
  Charge() = default;
  explicit Charge(std::function<void()> release) : release_(std::move(release)) {}
  Charge(Charge&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  Charge& operator=(Charge&& other) noexcept {
    if (this != &other) {
      give_back();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { give_back(); }

 private:
  void give_back() {
    if (release_) std::exchange(release_, nullptr)();
  }
  std::function<void()> release_;
};

// What scripts reach of plans through the host's plan access slot; the server implements it.
// All calls are made on the simulation thread, from script functions.
class Access {
 public:
  virtual ~Access() = default;
  // The box between two corners (either order) of the lent world's domain.
  virtual std::expected<Plan, CaptureError> capture(std::string_view domain, coords::BlockPos corner,
                                                    coords::BlockPos other) = 0;
  // Stores the plan under the mod's name, replacing one of that name; Failed on a store
  // failure or with no world, OverQuota when the mod's plans would pass QUOTA_BYTES.
  virtual std::expected<void, SaveRefusal> save(std::string_view mod_id, std::string_view name, const Plan& plan) = 0;
  // The mod's plan of that name; none when missing, unreadable or with no world.
  virtual std::optional<Plan> load(std::string_view mod_id, std::string_view name) = 0;
  // The mod's plan names in name order; empty on failure or with no world.
  virtual std::vector<std::string> names(std::string_view mod_id) = 0;
  // Whether a plan of that name was deleted.
  virtual bool forget(std::string_view mod_id, std::string_view name) = 0;
  // Queues the plan to be written into `domain` at `origin` over later ticks; answers whether
  // it was queued. The charge is held while the stamp waits.
  virtual bool stamp(std::string_view domain, coords::BlockPos origin, Plan plan, Charge charge) = 0;
  // The same for a schematic's blocks (offsets from `origin`, already turned).
  virtual bool stamp_schematic(std::string_view domain, coords::BlockPos origin,
                               std::vector<detgen::buffer::StampBlock> blocks, Charge charge) = 0;
  // What the calling mod pays before a stamp that writes into `chunk` is queued, as
  // vm::WorldEdit::write_charge answers it.
  virtual std::uint64_t write_charge(std::string_view domain, coords::ChunkPos chunk) = 0;
};

}  // namespace vossik_core::plan
