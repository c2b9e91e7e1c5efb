/*
 * Keeps encoded chunk summaries in memory, keyed by domain, chunk position and level, split into a
 * young and an old generation. New entries go to the young one. When adding would take the young
 * one past half of bound_, it becomes the old one and the previous old one is dropped whole. A hit
 * in the old generation moves the entry back to the young one, so only entries left unasked across
 * a rotation fall out. Each generation keeps a byte total through cost, which add, take and both
 * forgets adjust.
 */
#include "core/persist/summary_cache.hpp"

#include <algorithm>

namespace vossik_core::persist {

namespace {

std::size_t cost(const std::vector<std::uint8_t>& blob) { return blob.size() + SummaryCache::ENTRY_OVERHEAD; }

}  // namespace

SummaryCache::Chunks* SummaryCache::Generation::of(std::string_view domain) {
  auto it = domains.find(domain);
  return it == domains.end() ? nullptr : &it->second;
}

// A miss is reported through found, not the returned iterators, which are default-constructed when
// the domain or chunk is absent; a chunk's levels are searched linearly.
std::pair<SummaryCache::Chunks::iterator, SummaryCache::Levels::iterator> SummaryCache::Generation::find(
    std::string_view domain, std::uint8_t level, coords::ChunkPos pos, bool& found) {
  found = false;
  Chunks* chunks = of(domain);
  if (!chunks) return {};
  auto chunk = chunks->find(pos);
  if (chunk == chunks->end()) return {};
  auto entry = std::ranges::find_if(chunk->second, [&](const auto& e) { return e.first == level; });
  found = entry != chunk->second.end();
  return {chunk, entry};
}

std::vector<std::uint8_t> SummaryCache::Generation::take(Chunks& chunks, Chunks::iterator chunk,
                                                         Levels::iterator entry) {
  std::vector<std::uint8_t> blob = std::move(entry->second);
  bytes -= cost(blob);
  chunk->second.erase(entry);
  // A chunk left with no levels is erased, so no empty chunk entries stay in the map.
  if (chunk->second.empty()) chunks.erase(chunk);
  return blob;
}

void SummaryCache::Generation::forget(std::string_view domain, coords::ChunkPos pos) {
  Chunks* chunks = of(domain);
  if (!chunks) return;
  auto chunk = chunks->find(pos);
  if (chunk == chunks->end()) return;
  for (const auto& [level, blob] : chunk->second) bytes -= cost(blob);
  chunks->erase(chunk);
}

const std::vector<std::uint8_t>& SummaryCache::Generation::add(std::string_view domain, std::uint8_t level,
                                                               coords::ChunkPos pos, std::vector<std::uint8_t> blob) {
  auto slot = domains.find(domain);
  if (slot == domains.end()) slot = domains.emplace(std::string(domain), Chunks{}).first;
  bytes += cost(blob);
  // There is no duplicate check here: put removes any entry with the same domain, level and
  // position first, and find adds only after missing in the young generation.
  return slot->second[pos].emplace_back(level, std::move(blob)).second;
}

const std::vector<std::uint8_t>* SummaryCache::find(std::string_view domain, std::uint8_t level, coords::ChunkPos pos) {
  bool found = false;
  if (auto [chunk, entry] = young_.find(domain, level, pos, found); found) return &entry->second;
  auto [chunk, entry] = old_.find(domain, level, pos, found);
  if (!found) return nullptr;
  // Still asked for: it moves to the younger generation, which may rotate first.
  std::vector<std::uint8_t> blob = old_.take(*old_.of(domain), chunk, entry);
  make_room(cost(blob));
  return &young_.add(domain, level, pos, std::move(blob));
}

void SummaryCache::put(std::string_view domain, std::uint8_t level, coords::ChunkPos pos,
                       std::span<const std::uint8_t> blob) {
  for (Generation* g : {&young_, &old_}) {
    bool found = false;
    if (auto [chunk, entry] = g->find(domain, level, pos, found); found) (void)g->take(*g->of(domain), chunk, entry);
  }
  // A blob costing more than half the bound is not cached at all; any older copy was already
  // removed above, so a later find misses instead of returning stale bytes.
  if (blob.size() + ENTRY_OVERHEAD > bound_ / 2) return;
  make_room(blob.size() + ENTRY_OVERHEAD);
  (void)young_.add(domain, level, pos, std::vector<std::uint8_t>(blob.begin(), blob.end()));
}

void SummaryCache::forget(std::string_view domain, coords::ChunkPos pos) {
  young_.forget(domain, pos);
  old_.forget(domain, pos);
}

void SummaryCache::forget_domain(std::string_view domain) {
  for (Generation* g : {&young_, &old_}) {
    auto it = g->domains.find(domain);
    if (it == g->domains.end()) continue;
    for (const auto& [pos, levels] : it->second) {
      for (const auto& [level, blob] : levels) g->bytes -= cost(blob);
    }
    g->domains.erase(it);
  }
}

void SummaryCache::clear() {
  young_ = {};
  old_ = {};
}

void SummaryCache::make_room(std::size_t adding) {
  // For example, with bound_ 1000, young at 450 bytes and 100 being added, 550 passes 500. Young
  // becomes old, the previous old is dropped, and the new entry starts an empty young generation.
  if (young_.bytes + adding <= bound_ / 2) return;
  old_ = std::move(young_);
  young_ = {};
}

}  // namespace vossik_core::persist
