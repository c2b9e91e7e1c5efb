// Domains: separate simulation spaces of one world, each with its own frame, chunks and
// entities. The registry is the one authority on which domains exist: the domains mods
// registered (templates among them), the instances made from templates at run time, the
// instances' positions in the universe and the sky overrides set while the world runs.
//
// The registry is plain data: no lock, no thread, no storage of its own. Every operation
// examines first and changes afterwards, so a refusal leaves nothing half done. Lists come out
// in ascending byte order of the ids.
//
// Instances restored from the world whose template is gone (orphans) stay live, and what the
// world stored about them (template, position, sky) is kept aside so that writing the lists
// back never forgets them; the `stored_*` lists give what the world should keep.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/script/sky.hpp"

namespace vossik_core::domain {

// A domain's sky override as a mod set it while the world runs.
struct DomainSky {
  std::vector<script::vm::SkyKeyframe> keyframes;
  std::array<float, 3> cave_fog{0, 0, 0};

  // Equal when the keyframe lists have the same length and every float compares equal as a
  // float (so a NaN anywhere makes them unequal).
  friend bool operator==(const DomainSky&, const DomainSky&) = default;
};

// A position in the universe, in blocks: the frame of the star catalogue.
struct UniversalPos {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
  friend bool operator==(const UniversalPos&, const UniversalPos&) = default;
};

enum class Kind : std::uint8_t {
  voxel,   // chunked space
  sparse,  // entities only, no voxels
};

// A registered domain or template.
struct Spec {
  std::optional<UniversalPos> position;  // none: wherever the overworld sits
  double scale = 1.0;                    // one unit against the overworld's; carried only
  Kind kind = Kind::voxel;
  bool instanced = false;  // a template: instances are made from it

  friend bool operator==(const Spec&, const Spec&) = default;
};

inline constexpr std::string_view OVERWORLD = "overworld";
// The longest registered id and the longest instance key, in bytes.
inline constexpr std::size_t MAX_ID_BYTES = 64;
// The most live instances (orphans among them) a world may hold before creations are refused.
// Each holds its own chunks, fluid, light and entities, and every tick walks the domains that
// hold anything; a world restored with more keeps them all and makes no new one.
inline constexpr std::size_t MAX_INSTANCES = 1'024;

struct DomainError final : ErrorWithSource {
  enum class Kind {
    AlreadyRegistered,  // id
    AfterFreeze,        // id
    UnusableId,         // id, reason
    NotInstanced,       // id (the template)
    NoSuchDomain,       // id
    StillHolds,         // id, count
    NotCreated,         // id
    TooManyInstances,   // id, count (the live instances)
  };
  Kind kind;
  std::string id;
  std::string reason;
  std::uint64_t count = 0;

  DomainError(Kind k, std::string id_, std::string reason_ = {}, std::uint64_t count_ = 0)
      : kind(k), id(std::move(id_)), reason(std::move(reason_)), count(count_) {}
  [[nodiscard]] std::string message() const override;
};

// The reasons an id or key is refused.
namespace reason {
inline constexpr const char* NEEDS_NAME = "a domain needs a name";
inline constexpr const char* ID_TOO_LONG = "longer than a domain id may be";
inline constexpr const char* HAS_SLASH = "a registered id may not contain `/`, which marks an instance";
inline constexpr const char* ID_CHARS = "a domain id is ASCII letters, digits, `_` and `:`";
inline constexpr const char* NEEDS_KEY = "an instance needs a key";
inline constexpr const char* KEY_TOO_LONG = "longer than an instance key may be";
inline constexpr const char* KEY_CHARS = "an instance key is ASCII letters, digits and `_`";
}  // namespace reason

class Registry {
 public:
  // Holds "overworld" (no position, scale 1, voxel, not instanced) and nothing else.
  Registry();

  std::expected<void, DomainError> register_domain(std::string_view id, Spec spec);
  // The instance id "template/key"; an existing instance keeps its template and position. A new
  // one is refused while the world holds MAX_INSTANCES live instances.
  std::expected<std::string, DomainError> create_at(std::string_view template_id, std::string_view key,
                                                    std::optional<UniversalPos> position);
  // Removes an instance with its position and sky; `holding` counts what is still inside.
  std::expected<void, DomainError> destroy(std::string_view id, std::uint64_t holding);

  // The registration record governing a domain (an instance's is its template's); none for templates,
  // orphans and unknown ids.
  [[nodiscard]] std::optional<Spec> spec(std::string_view id) const;
  [[nodiscard]] std::optional<UniversalPos> position_of(std::string_view id) const;
  // Every live domain: registered non-templates, instances and orphans, ascending.
  [[nodiscard]] std::vector<std::string> live() const;
  // Whether an id is among `live()`.
  [[nodiscard]] bool is_live(std::string_view id) const;
  // Whether the id is an instance made from a registered template (orphans are not).
  [[nodiscard]] bool is_instance(std::string_view id) const { return instances_.contains(id); }
  // Whether the id is an instance the world stored whose template no mod registers now.
  [[nodiscard]] bool is_orphan(std::string_view id) const { return orphans_.contains(id); }
  // The run-time sky override stored for exactly this id, or nullptr; valid until the next change.
  [[nodiscard]] const DomainSky* sky_of(std::string_view id) const;
  // Sets (or with none clears) a live domain's sky; false for an id that is not live.
  bool set_sky(std::string_view id, std::optional<DomainSky> sky);

  // What the world stored, as it read it back. Ids are not validated.
  void restore(const std::vector<std::pair<std::string, std::string>>& instances);
  void restore_positions(const std::vector<std::pair<std::string, UniversalPos>>& positions);
  void restore_skies(const std::vector<std::pair<std::string, DomainSky>>& skies);

  // The registry's own lists.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> instances() const;
  [[nodiscard]] std::vector<std::pair<std::string, UniversalPos>> instance_positions() const;
  [[nodiscard]] std::vector<std::pair<std::string, DomainSky>> sky_overrides() const;

  // The lists to write back to the world: the registry's own merged with what is kept of
  // orphans and of skies whose domain no mod registers now.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> stored_instances() const;
  [[nodiscard]] std::vector<std::pair<std::string, UniversalPos>> stored_positions() const;
  [[nodiscard]] std::vector<std::pair<std::string, DomainSky>> stored_skies() const;

  [[nodiscard]] std::uint64_t sky_revision() const { return sky_revision_; }
  [[nodiscard]] bool frozen() const { return frozen_; }
  void set_frozen(bool frozen) { frozen_ = frozen; }

 private:
  void leave_orphans(const std::string& id);

  std::map<std::string, Spec, std::less<>> specs_;
  std::map<std::string, std::string, std::less<>> instances_;
  std::map<std::string, UniversalPos, std::less<>> positions_;
  std::map<std::string, DomainSky, std::less<>> skies_;
  std::uint64_t sky_revision_ = 0;
  // Orphan id to the template id the world stored for it.
  std::map<std::string, std::string, std::less<>> orphans_;
  // Kept aside, written back but never answered by the registry's own lists.
  std::map<std::string, UniversalPos, std::less<>> kept_positions_;
  std::map<std::string, DomainSky, std::less<>> kept_skies_;
  bool frozen_ = false;
};

// What scripts reach of the domain registry through the host's domain access slot; the
// server implements it. Nothing here raises an error to a script: a refusal answers none or
// false.
class Access {
 public:
  virtual ~Access() = default;
  // The instance "template/key" of a template, made when it does not exist yet.
  virtual std::optional<std::string> create(std::string_view template_id, std::string_view key) = 0;
  // As `create`, placing a new instance at `position` (none: wherever the overworld sits).
  virtual std::optional<std::string> create_at(std::string_view template_id, std::string_view key,
                                               std::optional<UniversalPos> position) = 0;
  // As `create_at`, asked by the mod `mod`, whose refusals the server may tell apart.
  virtual std::optional<std::string> create_for(std::string_view mod, std::string_view template_id,
                                                std::string_view key, std::optional<UniversalPos> position) {
    static_cast<void>(mod);
    return create_at(template_id, key, position);
  }
  [[nodiscard]] virtual std::optional<UniversalPos> position_of(std::string_view id) = 0;
  // Sets a live domain's sky override, or clears it with none.
  virtual bool set_sky(std::string_view id, std::optional<DomainSky> sky) = 0;
  // Asks for an instance to be destroyed; whether the request was accepted. Whether the
  // domain is empty is only known when the request is carried out.
  virtual bool destroy(std::string_view id) = 0;
  // Whether a domain of this id exists (registered, or a live instance).
  [[nodiscard]] virtual bool exists(std::string_view id) = 0;
};

}  // namespace vossik_core::domain
