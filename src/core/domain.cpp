/*
 * Keeps which domains exist in separate maps: registered specs, instances with their template,
 * instance positions and skies, orphans, and records kept aside for orphans and for skies of
 * unregistered ids. Each mutator checks before it changes any map, so a refusal leaves the maps as
 * they were. Restores need the order instances, then positions and skies, because positions and
 * skies are sorted by the membership restore sets up; the stored lists merge the kept records back
 * for writing.
 */
#include "core/domain.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vossik_core::domain {

std::string DomainError::message() const {
  switch (kind) {
    case Kind::AlreadyRegistered:
      return fmt::format("domain `{}` is already registered; a second registration would silently replace the first",
                         id);
    case Kind::AfterFreeze:
      return fmt::format("domain `{}` was registered after the registries froze (charter rule 9)", id);
    case Kind::UnusableId: return fmt::format("`{}` is not a usable domain id: {}", id, reason);
    case Kind::NotInstanced:
      return fmt::format("`{}` is not an instanced template, so it has no instances to create", id);
    case Kind::NoSuchDomain: return fmt::format("there is no domain `{}`", id);
    case Kind::StillHolds:
      return fmt::format(
          "domain `{}` still holds {} thing(s); taking a room out from under somebody is the same defect as "
          "breaking a container they have open",
          id, count);
    case Kind::NotCreated: return fmt::format("`{}` was registered rather than created, so it cannot be destroyed", id);
    case Kind::TooManyInstances:
      return fmt::format("`{}` was not made: the world holds {} instances, the most it may ({}); destroy instances "
                         "no longer used to make room",
                         id, count, MAX_INSTANCES);
  }
  // Reached only for a kind outside the enumerators.
  return "domain error";
}

namespace {

// Compares byte ranges, so the accepted set does not depend on the locale.
bool ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

DomainError unusable(std::string_view id, const char* why) {
  return DomainError(DomainError::Kind::UnusableId, std::string(id), why);
}

}  // namespace

Registry::Registry() { specs_.emplace(std::string(OVERWORLD), Spec{}); }

std::expected<void, DomainError> Registry::register_domain(std::string_view id, Spec spec) {
  // The freeze is checked first, so after it any id, valid or not, is refused as AfterFreeze.
  if (frozen_) return std::unexpected(DomainError(DomainError::Kind::AfterFreeze, std::string(id)));
  if (id.empty()) return std::unexpected(unusable(id, reason::NEEDS_NAME));
  if (id.size() > MAX_ID_BYTES) return std::unexpected(unusable(id, reason::ID_TOO_LONG));
  // With `/` barred here, no registered id can equal an id made by create_at, which always
  // contains one.
  if (id.find('/') != std::string_view::npos) return std::unexpected(unusable(id, reason::HAS_SLASH));
  // Bytes of multi-byte UTF-8 characters are all above 0x7f, so any non-ASCII character
  // fails here as a whole.
  if (!std::ranges::all_of(id, [](char c) { return ascii_word(c) || c == ':'; }))
    return std::unexpected(unusable(id, reason::ID_CHARS));
  if (specs_.contains(id)) return std::unexpected(DomainError(DomainError::Kind::AlreadyRegistered, std::string(id)));
  std::string owned(id);
  specs_.emplace(owned, spec);
  // An orphan restored under this same id stops being one, and its kept position is dropped.
  leave_orphans(owned);
  return {};
}

std::expected<std::string, DomainError> Registry::create_at(std::string_view template_id, std::string_view key,
                                                            std::optional<UniversalPos> position) {
  auto tpl = specs_.find(template_id);
  if (tpl == specs_.end())
    return std::unexpected(DomainError(DomainError::Kind::NoSuchDomain, std::string(template_id)));
  // Only registered ids are searched, so an instance id given as a template answers NoSuchDomain.
  if (!tpl->second.instanced)
    return std::unexpected(DomainError(DomainError::Kind::NotInstanced, std::string(template_id)));
  // A refused key is named by itself, not by the would-be instance id.
  if (key.empty()) return std::unexpected(unusable(key, reason::NEEDS_KEY));
  if (key.size() > MAX_ID_BYTES) return std::unexpected(unusable(key, reason::KEY_TOO_LONG));
  if (!std::ranges::all_of(key, ascii_word)) return std::unexpected(unusable(key, reason::KEY_CHARS));

  std::string id = fmt::format("{}/{}", template_id, key);
  // The cap counts only ids that would be new: an existing instance or an orphan taking its id
  // back adds no live domain, so both pass even at MAX_INSTANCES.
  if (!instances_.contains(id) && !orphans_.contains(id)) {
    if (const std::size_t live = instances_.size() + orphans_.size(); live >= MAX_INSTANCES) {
      return std::unexpected(DomainError(DomainError::Kind::TooManyInstances, std::move(id), {}, live));
    }
  }
  // An existing instance is left untouched, so it keeps its template and first position and
  // `position` is ignored.
  if (!instances_.contains(id)) {
    instances_.emplace(id, std::string(template_id));
    if (position) positions_.insert_or_assign(id, *position);
  }
  // For an orphan this adopts it under the current template and drops the position the world
  // stored for it.
  leave_orphans(id);
  return id;
}

std::expected<void, DomainError> Registry::destroy(std::string_view id, std::uint64_t holding) {
  auto it = instances_.find(id);
  if (it != instances_.end()) {
    // The holding check precedes every erase, so a refusal keeps the instance, its position and
    // its sky.
    if (holding > 0) return std::unexpected(DomainError(DomainError::Kind::StillHolds, std::string(id), {}, holding));
    if (auto p = positions_.find(id); p != positions_.end()) positions_.erase(p);
    if (auto s = skies_.find(id); s != skies_.end()) {
      skies_.erase(s);
      ++sky_revision_;
    }
    instances_.erase(it);
    return {};
  }
  // Registered domains and templates cannot be destroyed; an id that is neither an instance nor
  // registered answers NoSuchDomain.
  if (specs_.contains(id)) return std::unexpected(DomainError(DomainError::Kind::NotCreated, std::string(id)));
  return std::unexpected(DomainError(DomainError::Kind::NoSuchDomain, std::string(id)));
}

std::optional<Spec> Registry::spec(std::string_view id) const {
  if (auto it = specs_.find(id); it != specs_.end()) {
    // A template governs only its instances, so asking for the template itself answers none.
    if (it->second.instanced) return std::nullopt;
    return it->second;
  }
  if (auto inst = instances_.find(id); inst != instances_.end()) {
    if (auto tpl = specs_.find(inst->second); tpl != specs_.end()) return tpl->second;
  }
  return std::nullopt;
}

std::optional<UniversalPos> Registry::position_of(std::string_view id) const {
  // An instance's own position wins, else its template's, which may be none; orphans answer none
  // because kept positions are never read here.
  if (auto p = positions_.find(id); p != positions_.end()) return p->second;
  if (auto inst = instances_.find(id); inst != instances_.end()) {
    auto tpl = specs_.find(inst->second);
    return tpl != specs_.end() ? tpl->second.position : std::nullopt;
  }
  if (auto it = specs_.find(id); it != specs_.end()) return it->second.position;
  return std::nullopt;
}

const DomainSky* Registry::sky_of(std::string_view id) const {
  auto it = skies_.find(id);
  return it == skies_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::live() const {
  std::vector<std::string> ids;
  ids.reserve(specs_.size() + instances_.size() + orphans_.size());
  for (const auto& [id, spec] : specs_)
    if (!spec.instanced) ids.push_back(id);
  for (const auto& [id, tpl] : instances_) ids.push_back(id);
  for (const auto& [id, tpl] : orphans_) ids.push_back(id);
  std::ranges::sort(ids);
  // Restored ids are not validated, so one id can sit in more than one map; sort then unique lists
  // it once.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool Registry::is_live(std::string_view id) const {
  // A registered id decides alone: a template is not live even if the same id was restored as an
  // instance.
  if (auto it = specs_.find(id); it != specs_.end()) return !it->second.instanced;
  return instances_.contains(id) || orphans_.contains(id);
}

bool Registry::set_sky(std::string_view id, std::optional<DomainSky> sky) {
  if (!is_live(id)) return false;
  // A run-time change replaces whatever was kept of the stored sky.
  if (auto k = kept_skies_.find(id); k != kept_skies_.end()) kept_skies_.erase(k);
  auto it = skies_.find(id);
  if (!sky) {
    if (it != skies_.end()) {
      skies_.erase(it);
      ++sky_revision_;
    }
    return true;
  }
  if (it == skies_.end()) {
    skies_.emplace(std::string(id), std::move(*sky));
    ++sky_revision_;
  } else if (!(it->second == *sky)) {
    it->second = std::move(*sky);
    ++sky_revision_;
  }
  return true;
}

void Registry::restore(const std::vector<std::pair<std::string, std::string>>& instances) {
  for (const auto& [id, tpl] : instances) {
    auto it = specs_.find(tpl);
    // A stored instance whose template is gone, or is registered but not instanced, becomes an
    // orphan; a repeated id takes its last template.
    if (it != specs_.end() && it->second.instanced) {
      instances_.insert_or_assign(id, tpl);
    } else {
      orphans_.insert_or_assign(id, tpl);
    }
  }
}

void Registry::restore_positions(const std::vector<std::pair<std::string, UniversalPos>>& positions) {
  for (const auto& [id, pos] : positions) {
    // A position is kept only for an id restore already placed as instance or orphan; any other is
    // dropped.
    if (instances_.contains(id)) {
      positions_.insert_or_assign(id, pos);
    } else if (orphans_.contains(id)) {
      kept_positions_.insert_or_assign(id, pos);
    }
  }
}

void Registry::restore_skies(const std::vector<std::pair<std::string, DomainSky>>& skies) {
  for (const auto& [id, sky] : skies) {
    auto spec = specs_.find(id);
    // Instances and registered non-templates take the sky directly, ids unknown to the registry
    // keep it aside, and a template's sky is dropped.
    if (instances_.contains(id) || (spec != specs_.end() && !spec->second.instanced)) {
      skies_.insert_or_assign(id, sky);
    } else if (spec == specs_.end()) {
      // An orphan's sky, or a domain whose mod is absent now: kept for when it returns.
      kept_skies_.insert_or_assign(id, sky);
    }
  }
  // Bumped once per call, even for an empty list.
  ++sky_revision_;
}

void Registry::leave_orphans(const std::string& id) {
  if (auto it = orphans_.find(id); it != orphans_.end()) orphans_.erase(it);
  if (auto it = kept_positions_.find(id); it != kept_positions_.end()) kept_positions_.erase(it);
}

namespace {

template <class V>
std::vector<std::pair<std::string, V>> listed(const std::map<std::string, V, std::less<>>& map) {
  // The maps order keys by ascending bytes, which gives every list its order.
  return {map.begin(), map.end()};
}

// Both maps in id order; the first wins on a shared id.
template <class V>
std::vector<std::pair<std::string, V>> merged(const std::map<std::string, V, std::less<>>& first,
                                              const std::map<std::string, V, std::less<>>& second) {
  std::map<std::string, V, std::less<>> all = first;
  for (const auto& [id, v] : second) all.emplace(id, v);
  return listed(all);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Registry::instances() const { return listed(instances_); }
std::vector<std::pair<std::string, UniversalPos>> Registry::instance_positions() const { return listed(positions_); }
std::vector<std::pair<std::string, DomainSky>> Registry::sky_overrides() const { return listed(skies_); }

std::vector<std::pair<std::string, std::string>> Registry::stored_instances() const {
  // A live instance outranks an orphan record of the same id.
  return merged(instances_, orphans_);
}
std::vector<std::pair<std::string, UniversalPos>> Registry::stored_positions() const {
  return merged(positions_, kept_positions_);
}
std::vector<std::pair<std::string, DomainSky>> Registry::stored_skies() const { return merged(skies_, kept_skies_); }

}  // namespace vossik_core::domain
