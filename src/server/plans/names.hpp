// The material table of plans: material names to runtime ids and back, built once when the
// simulation starts and shared, unchanged, by capture and stamping.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/material.hpp"

namespace vossik_server::plans {

using vossik_core::material::MaterialId;

class Names {
 public:
  using ByName = std::map<std::string, MaterialId, std::less<>>;

  // The name-to-id map is kept as it is; the id-to-name map takes, for an id two names share,
  // the one later in name order.
  explicit Names(ByName by_name);
  // The id-to-name map points into the name map's nodes, which a move keeps and a copy would not.
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;
  Names(Names&&) noexcept = default;
  Names& operator=(Names&&) noexcept = default;

  [[nodiscard]] std::optional<MaterialId> id_of(std::string_view name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
  }
  // The name of an id, null when nothing registered it.
  [[nodiscard]] const std::string* name_of(MaterialId id) const { return id < by_id_.size() ? by_id_[id] : nullptr; }
  [[nodiscard]] const ByName& by_name() const { return by_name_; }
  // One past the highest id that has a name.
  [[nodiscard]] std::size_t id_count() const { return by_id_.size(); }

 private:
  ByName by_name_;
  std::vector<const std::string*> by_id_;  // into by_name_'s keys
};

}  // namespace vossik_server::plans
