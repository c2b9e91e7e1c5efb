// Runtime material ids and the registry that hands them out.
//
// Ids are given in registration order for this run only: "engine:air" is 0, "engine:unknown"
// is 1, and every other name gets the next id from 2 upward. Stored worlds keep their own
// numbering and translate at the database boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

namespace vossik_core::material {

// A runtime material id. In the compact encoding it is a u16 varint.
using MaterialId = std::uint16_t;

inline constexpr MaterialId AIR = 0;
inline constexpr MaterialId UNKNOWN = 1;
inline constexpr std::string_view AIR_NAME = "engine:air";
inline constexpr std::string_view UNKNOWN_NAME = "engine:unknown";
// Ids 0 to 65,535.
inline constexpr std::size_t MAX_MATERIALS = 65536;

struct RegistryError final : ErrorWithSource {
  enum class Kind {
    Reserved,   // the name is one of the engine's two reserved names
    Exhausted,  // every id is taken
  };
  Kind kind;
  std::string name;     // Reserved: the refused name
  std::size_t max = 0;  // Exhausted: the number of ids there are

  static RegistryError reserved(std::string refused) {
    RegistryError e(Kind::Reserved);
    e.name = std::move(refused);
    return e;
  }
  static RegistryError exhausted(std::size_t limit) {
    RegistryError e(Kind::Exhausted);
    e.max = limit;
    return e;
  }
  [[nodiscard]] std::string message() const override;

 private:
  explicit RegistryError(Kind k) : kind(k) {}
};

// Resolves material names for code that does not own the registry.
class MaterialRegistry {
 public:
  virtual ~MaterialRegistry() = default;
  // The name's id, or none when it was never registered.
  [[nodiscard]] virtual std::optional<MaterialId> id_of(std::string_view name) const = 0;
};

class Registry final : public MaterialRegistry {
 public:
  // A registry holding exactly "engine:air" = 0 and "engine:unknown" = 1.
  Registry();

  // The name's id: an existing id when the name is already held, else the next free one.
  // Refuses the two reserved names and a new name once every id is taken; a refusal changes
  // nothing. (Named so because `register` is a C++ keyword.)
  std::expected<MaterialId, RegistryError> register_name(std::string_view name);

  [[nodiscard]] std::optional<MaterialId> id_of(std::string_view name) const override;
  // The same answer, looking at id `hint` first: for a walk over names that mostly come in
  // id order, one after another.
  [[nodiscard]] std::optional<MaterialId> id_of_near(std::string_view name, std::size_t hint) const {
    if (hint < names_.size() && names_[hint] == name) return static_cast<MaterialId>(hint);
    return id_of(name);
  }
  // Makes room for `more` names beyond those held.
  void reserve(std::size_t more);
  // The name of an id, or none for an id never handed out.
  [[nodiscard]] std::optional<std::string_view> name_of(MaterialId id) const;
  // Every name, indexed by id.
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
  [[nodiscard]] std::size_t size() const { return names_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string, MaterialId, Hash, std::equal_to<>> by_name_;
};

}  // namespace vossik_core::material
