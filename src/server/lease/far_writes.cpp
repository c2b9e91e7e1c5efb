/*
 * Prices one queued write by the work its chunk will cost the tick, reading the lent world under
 * the slot's lock so it cannot be taken back mid-look-up. It also records the chunk per domain, so
 * later writes into it pay nothing until settled() clears the record.
 */
#include "server/lease/far_writes.hpp"

#include <mutex>

#include "core/script/lua_vm/charges.hpp"

namespace vossik_server::lease {

namespace charges = vossik_core::script::lua_vm::charges;

std::uint64_t FarWrites::charge(std::string_view domain, ChunkPos chunk) {
  std::lock_guard lock(loan_->mutex);
  world::World* world = loan_->world ? &*loan_->world : nullptr;
  if (world != nullptr && (world->sparse_domains().contains(domain) || world->resident(domain, chunk) != nullptr)) {
    return 0;
  }
  auto found = paid_.find(domain);
  if (found != paid_.end() && found->second.contains(chunk)) return 0;
  std::uint64_t cost = charges::CHUNK_PRODUCTION;
  if (world != nullptr) {
    // A row that cannot be looked up is taken as missing: the write pays as for one.
    const auto stored = world->is_stored(domain, chunk);
    cost = stored && *stored ? charges::STORED_CHUNK_LOOKUP : charges::STORED_CHUNK_LOOKUP + charges::CHUNK_PRODUCTION;
  }
  // The cost is fixed before this point, so the write that overflows the record still pays.
  // settled() clears the map, which leaves `found` dangling; that is why it is reset before the
  // emplace. After MAX_PAID paid chunks, the next charge leaves paid() at 1.
  if (count_ >= MAX_PAID) {
    settled();
    found = paid_.end();
  }
  if (found == paid_.end()) found = paid_.emplace(std::string(domain), std::set<ChunkPos>{}).first;
  found->second.insert(chunk);
  ++count_;
  return cost;
}

}  // namespace vossik_server::lease
