#include "server/plans/names.hpp"

#include <utility>

namespace vossik_server::plans {

Names::Names(ByName by_name) : by_name_(std::move(by_name)) {
  for (const auto& [name, id] : by_name_) {
    if (id >= by_id_.size()) by_id_.resize(static_cast<std::size_t>(id) + 1, nullptr);
    by_id_[id] = &name;  // walked in name order, so the later name wins
  }
}

}  // namespace vossik_server::plans
