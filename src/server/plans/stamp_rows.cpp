// The stamp queue's rows in the world file: what a save writes of it and what a start reads
// back. A schematic's blocks are stored with material names, so that a world whose mods
// register materials in another order still stamps what was queued.
#include <algorithm>
#include <unordered_map>

#include "core/persist/world_db.hpp"
#include "server/plans/stamps.hpp"

namespace vossik_server::plans {

namespace {

using vossik_core::persist::NamedBlock;
using vossik_core::persist::NamedBlocks;
using vossik_core::persist::WorldError;
using vossik_core::plan::Plan;

// A schematic's blocks with their materials by name. A material nothing names any more stays
// a block of no cells: the pump passes over it as over a fresh stamp's unknown material.
NamedBlocks blocks_by_name(const Schematic& blocks, const Names& names) {
  NamedBlocks out;
  out.blocks.reserve(blocks.size());
  std::unordered_map<MaterialId, std::uint32_t> index;
  for (const auto& b : blocks) {
    NamedBlock n{b.dx, b.dy, b.dz, 0, b.mask};
    if (b.material != vossik_core::material::AIR) {
      const std::string* name = names.name_of(b.material);
      if (name == nullptr) {
        n.mask = 0;
      } else {
        auto [it, added] = index.try_emplace(b.material, static_cast<std::uint32_t>(out.names.size() + 1));
        if (added) out.names.push_back(*name);
        n.name = it->second;
      }
    }
    out.blocks.push_back(n);
  }
  return out;
}

}  // namespace

Source Stamps::source_of(vossik_core::persist::StampRow& row) const {
  if (Plan* plan = std::get_if<Plan>(&row.source)) return std::move(*plan);
  // The row's blocks go once they are turned into the stamp's, so a start holds one copy of
  // each stamp beside the one being turned.
  const NamedBlocks stored = std::move(std::get<NamedBlocks>(row.source));
  std::vector<std::optional<MaterialId>> ids;
  ids.reserve(stored.names.size());
  for (const std::string& name : stored.names) ids.push_back(names_->id_of(name));
  Schematic blocks;
  blocks.reserve(stored.blocks.size());
  for (const NamedBlock& b : stored.blocks) {
    vossik_core::detgen::buffer::StampBlock out{b.dx, b.dy, b.dz, vossik_core::material::AIR, b.mask};
    if (b.name != 0) {
      const std::optional<MaterialId> id = ids[b.name - 1];
      if (id) {
        out.material = *id;
      } else {
        out.mask = 0;
      }
    }
    blocks.push_back(out);
  }
  return blocks;
}

std::expected<StampsWritten, WorldError> Stamps::write(vossik_core::persist::WorldDb& db) const {
  std::lock_guard lock(mutex_);
  StampsWritten written;
  for (const std::int64_t order : gone_) {
    if (auto d = db.delete_stamp(order); !d) return std::unexpected(std::move(d.error()));
    written.deleted.push_back(order);
  }
  for (const Stamping& s : queue_) {
    if (s.stored == s.progress) continue;
    std::expected<void, WorldError> w;
    if (s.stored) {
      w = db.set_stamp_progress(s.order, s.progress);
    } else if (const Plan* plan = std::get_if<Plan>(&s.source)) {
      w = db.insert_stamp(s.order, s.domain, s.origin, s.progress, *plan);
    } else {
      w = db.insert_stamp(s.order, s.domain, s.origin, s.progress, blocks_by_name(std::get<Schematic>(s.source), *names_));
    }
    if (!w) return std::unexpected(std::move(w.error()));
    written.rows.emplace_back(s.order, s.progress);
  }
  return written;
}

void Stamps::adopt(const StampsWritten& written) {
  std::lock_guard lock(mutex_);
  std::erase_if(gone_, [&](std::int64_t order) {
    return std::find(written.deleted.begin(), written.deleted.end(), order) != written.deleted.end();
  });
  for (const auto& [order, progress] : written.rows) {
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Stamping& s) { return s.order == order; });
    if (it != queue_.end()) {
      it->stored = progress;
    } else if (std::find(gone_.begin(), gone_.end(), order) == gone_.end()) {
      gone_.push_back(order);  // it left the queue since its row was written
    }
  }
}

}  // namespace vossik_server::plans
