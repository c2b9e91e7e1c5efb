// A world's own numbering of material and fluid names (the `id_map` and `fluid_ids` tables),
// reconciled with this run's registries into the translations every stored record uses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fluid/registry.hpp"
#include "core/material.hpp"
#include "core/persist/sql.hpp"

namespace vossik_core::persist {

using material::MaterialId;

struct IdMapError final : ErrorWithSource {
  enum class Kind {
    Sql,                 // source: the SQLite error
    IdOutOfRange,        // name, numeric
    Exhausted,           // nothing
    Alias,               // name; source: the RegistryError
    UnmappedRuntimeId,   // id
    UnmappedWorldId,     // id
    ReservedIdTaken,     // id, name (the name holding the id), reserved (the name it is kept for)
    UnmappedMarkStored,  // name, id: a stored name holds the id kept to mark "no world id"
  };
  Kind kind;
  std::string name;
  std::int64_t numeric = 0;
  std::uint16_t id = 0;
  std::string reserved;

  explicit IdMapError(Kind k, ErrorPtr cause = nullptr) : kind(k) { set_cause(std::move(cause)); }
  static IdMapError sql(const sql::SqlError& e) { return IdMapError(Kind::Sql, share_error(e)); }
  static IdMapError unmapped_runtime(std::uint16_t id);
  static IdMapError unmapped_world(std::uint16_t id);
  [[nodiscard]] std::string message() const override;
};

struct FluidMapError final : ErrorWithSource {
  enum class Kind {
    Sql,           // source: the SQLite error
    IdOutOfRange,  // name, numeric
    Exhausted,     // name
    Placeholder,   // name; source: the fluid RegisterError
  };
  Kind kind;
  std::string name;
  std::int64_t numeric = 0;

  explicit FluidMapError(Kind k, ErrorPtr cause = nullptr) : kind(k) { set_cause(std::move(cause)); }
  static FluidMapError sql(const sql::SqlError& e) { return FluidMapError(Kind::Sql, share_error(e)); }
  [[nodiscard]] std::string message() const override;
};

// A fluid id without a counterpart: direction "session" when storing a runtime id, "world"
// when reading a stored one.
struct UnmappedFluid final : ErrorWithSource {
  std::string direction;
  std::uint8_t id = 0;
  UnmappedFluid(std::string d, std::uint8_t i) : direction(std::move(d)), id(i) {}
  [[nodiscard]] std::string message() const override;
};

// World material ids to runtime ids and back, made once when the world opens. Copies are
// independent (generation workers get their own).
class MaterialMap {
 public:
  // Marks a runtime id without a world id.
  static constexpr std::uint16_t UNMAPPED = 65535;

  MaterialMap() = default;
  MaterialMap(std::vector<std::uint16_t> runtime_to_world, const std::map<std::uint16_t, MaterialId>& world_to_runtime,
              std::set<MaterialId> placeholders);
  // The same from (world id, runtime id) pairs in ascending order; of two pairs with one
  // world id the later one translates back.
  static MaterialMap from_pairs(std::vector<std::uint16_t> runtime_to_world,
                                std::span<const std::pair<std::uint16_t, MaterialId>> world_to_runtime,
                                std::set<MaterialId> placeholders);

  [[nodiscard]] std::optional<std::uint16_t> to_world(MaterialId runtime) const {
    if (runtime >= runtime_to_world_.size()) return std::nullopt;
    std::uint16_t w = runtime_to_world_[runtime];
    if (w == UNMAPPED) return std::nullopt;
    return w;
  }
  [[nodiscard]] std::optional<MaterialId> to_runtime(std::uint16_t world) const {
    if (world >= dense_world_to_runtime_.size()) return std::nullopt;
    std::uint32_t r = dense_world_to_runtime_[world];
    if (r == NONE) return std::nullopt;
    return static_cast<MaterialId>(r);
  }
  // Writes the runtime id of every id of `world` to the same place of `runtime` (as long),
  // without a branch per id. False when one of them has none; `runtime` then means nothing.
  [[nodiscard]] bool to_runtime_all(std::span<const std::uint16_t> world, std::span<std::uint16_t> runtime) const {
    const std::size_t size = dense_world_to_runtime_.size();
    if (size == 0) return world.empty();
    const std::uint32_t* const dense = dense_world_to_runtime_.data();
    std::uint32_t missing = 0;
    for (std::size_t i = 0; i < world.size(); ++i) {
      const std::size_t w = world[i];
      // An id beyond the table reads its last entry and is marked missing.
      const std::uint32_t r = dense[w < size ? w : size - 1] | (w < size ? 0 : NONE);
      missing |= r;
      runtime[i] = static_cast<std::uint16_t>(r);
    }
    // Runtime ids fit 16 bits; NONE does not.
    return (missing >> 16) == 0;
  }
  // True when every runtime id is its own world id and no other world id exists, so
  // translation can be skipped.
  [[nodiscard]] bool is_identity() const { return identity_; }
  [[nodiscard]] MaterialMap clone() const { return *this; }

  [[nodiscard]] const std::vector<std::uint16_t>& runtime_to_world() const { return runtime_to_world_; }
  // Every world id with its runtime id, made on each call.
  [[nodiscard]] std::map<std::uint16_t, MaterialId> world_to_runtime() const;
  // Runtime ids registered while reconciling, for stored names no mod registers.
  [[nodiscard]] const std::set<MaterialId>& placeholders() const { return placeholders_; }

  // The identity map over `count` runtime ids (a world that numbers like this run).
  static MaterialMap identity(std::size_t count);

 private:
  static constexpr std::uint32_t NONE = 0xFFFFFFFF;
  // Settles identity_ once the two tables are filled.
  void settle_identity();

  std::vector<std::uint16_t> runtime_to_world_;
  std::set<MaterialId> placeholders_;
  // The runtime id of each world id, NONE for a world id without one; as long as the highest
  // world id plus one.
  std::vector<std::uint32_t> dense_world_to_runtime_;
  bool identity_ = true;
};

// World fluid ids to runtime ids and back: two 16-entry tables, 0 for none.
struct FluidIdMap {
  std::array<std::uint8_t, 16> runtime_to_world{};
  std::array<std::uint8_t, 16> world_to_runtime{};
  // Both directions the identity on 0 to 15 (a world whose fluid table is not reconciled).
  static FluidIdMap identity();
  friend bool operator==(const FluidIdMap&, const FluidIdMap&) = default;
};

// The `id_map` rows in memory, as two lists kept in key order: name to id and id to name.
// Each keeps one entry per key, the one the rows entered last (a damaged table may give a
// name an id whose own entry names another).
class IdTable {
 public:
  static std::expected<IdTable, IdMapError> load(sql::Connection& conn);
  // Writes the row, then enters it; a failed write changes nothing.
  std::expected<void, sql::SqlError> insert(sql::Connection& conn, std::string_view name, std::uint16_t id);
  // Gives every registered name a world id and registers a placeholder for every stored
  // name no mod registers; yields the translation.
  std::expected<MaterialMap, IdMapError> reconcile(sql::Connection& conn, material::Registry& registry);

  // The two lists as maps, made on each call.
  [[nodiscard]] std::map<std::string, std::uint16_t, std::less<>> by_name() const;
  [[nodiscard]] std::map<std::uint16_t, std::string> by_id() const;

 private:
  using NameEntry = std::pair<std::string, std::uint16_t>;
  using IdEntry = std::pair<std::uint16_t, std::string>;

  [[nodiscard]] std::vector<NameEntry>::iterator find_name(std::string_view name);
  [[nodiscard]] std::vector<IdEntry>::iterator find_id(std::uint16_t id);
  // Enters the pair as INSERT OR REPLACE leaves the rows: any entry that held this name or
  // this id is dropped first.
  void replace_pair(std::string_view name, std::uint16_t id);
  // Drops the entries of a pair that replace_pair added where both keys were free.
  void drop_pair(std::string_view name, std::uint16_t id);

  std::vector<NameEntry> by_name_;  // ascending name
  std::vector<IdEntry> by_id_;      // ascending id
};

// The `fluid_ids` rows in memory; ids 1 to 15.
class FluidIdTable {
 public:
  static std::expected<FluidIdTable, FluidMapError> load(sql::Connection& conn);
  std::expected<void, sql::SqlError> insert(sql::Connection& conn, std::string_view name, std::uint8_t id);
  std::expected<FluidIdMap, FluidMapError> reconcile(sql::Connection& conn, fluid::Fluids& fluids);

  [[nodiscard]] const std::map<std::string, std::uint8_t, std::less<>>& by_name() const { return by_name_; }
  [[nodiscard]] const std::map<std::uint8_t, std::string>& by_id() const { return by_id_; }

 private:
  std::map<std::string, std::uint8_t, std::less<>> by_name_;
  std::map<std::uint8_t, std::string> by_id_;
};

}  // namespace vossik_core::persist
