#include "core/persist/summary_cache.hpp"

namespace vossik_core::persist {

namespace {

std::size_t cost(const std::vector<std::uint8_t>& blob) { return blob.size() + SummaryCache::ENTRY_OVERHEAD; }

}  // namespace

SummaryCache::Blobs* SummaryCache::Generation::of(std::string_view domain) {
  auto it = domains.find(domain);
  return it == domains.end() ? nullptr : &it->second;
}

void SummaryCache::Generation::erase(Blobs& blobs, Blobs::iterator it) {
  bytes -= cost(it->second);
  blobs.erase(it);
}

void SummaryCache::Generation::forget(std::string_view domain, coords::ChunkPos pos) {
  Blobs* blobs = of(domain);
  if (!blobs) return;
  auto it = blobs->lower_bound(Key{pos.x, pos.y, pos.z, 0});
  while (it != blobs->end() && std::get<0>(it->first) == pos.x && std::get<1>(it->first) == pos.y &&
         std::get<2>(it->first) == pos.z) {
    bytes -= cost(it->second);
    it = blobs->erase(it);
  }
}

const std::vector<std::uint8_t>* SummaryCache::find(std::string_view domain, std::uint8_t level, coords::ChunkPos pos) {
  const Key key{pos.x, pos.y, pos.z, level};
  if (Blobs* blobs = young_.of(domain)) {
    if (auto it = blobs->find(key); it != blobs->end()) return &it->second;
  }
  Blobs* older = old_.of(domain);
  if (!older) return nullptr;
  auto it = older->find(key);
  if (it == older->end()) return nullptr;
  // Still asked for: it moves to the younger generation, which may rotate first.
  std::vector<std::uint8_t> blob = std::move(it->second);
  old_.bytes -= cost(blob);
  older->erase(it);
  rotate_if_full();
  const std::size_t c = cost(blob);
  auto slot = young_.domains.try_emplace(std::string(domain)).first;
  auto& kept = slot->second[key];
  kept = std::move(blob);
  young_.bytes += c;
  return &kept;
}

void SummaryCache::put(std::string_view domain, std::uint8_t level, coords::ChunkPos pos,
                       std::span<const std::uint8_t> blob) {
  const Key key{pos.x, pos.y, pos.z, level};
  if (Blobs* older = old_.of(domain)) {
    if (auto it = older->find(key); it != older->end()) old_.erase(*older, it);
  }
  if (Blobs* younger = young_.of(domain)) {
    if (auto it = younger->find(key); it != younger->end()) young_.erase(*younger, it);
  }
  if (blob.size() + ENTRY_OVERHEAD > bound_ / 2) return;
  rotate_if_full();
  auto slot = young_.domains.try_emplace(std::string(domain)).first;
  auto& kept = slot->second[key];
  kept.assign(blob.begin(), blob.end());
  young_.bytes += cost(kept);
}

void SummaryCache::forget(std::string_view domain, coords::ChunkPos pos) {
  young_.forget(domain, pos);
  old_.forget(domain, pos);
}

void SummaryCache::forget_domain(std::string_view domain) {
  for (Generation* g : {&young_, &old_}) {
    auto it = g->domains.find(domain);
    if (it == g->domains.end()) continue;
    for (const auto& [key, blob] : it->second) g->bytes -= cost(blob);
    g->domains.erase(it);
  }
}

void SummaryCache::clear() {
  young_ = {};
  old_ = {};
}

void SummaryCache::rotate_if_full() {
  if (young_.bytes < bound_ / 2) return;
  old_ = std::move(young_);
  young_ = {};
}

}  // namespace vossik_core::persist
