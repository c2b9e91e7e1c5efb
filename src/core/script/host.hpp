// A loaded mod set: the scan of a mods directory, its resolved load order and one script VM
// with every mod of the order loaded into it; and the error of building one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/modload/resolve.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"

#include "core/error.hpp"
#include "core/script/vm.hpp"

namespace vossik_core::script::host {

class HostError final : public ErrorWithSource {
 public:
  // The mods directory could not be scanned; the source is the manifest error.
  struct Scan {
    std::string root;
  };
  // A mod's entry script could not be read; the source is the read error.
  struct ReadEntry {
    std::string path;
  };
  // The load order could not be resolved; the source is the resolve error.
  struct Resolve {};
  // The VM failed; no source.
  struct Script {
    vm::ScriptError error;
  };
  // The holder asked for the stop while the mods loaded; no source.
  struct Stopped {};
  using Variant = std::variant<Scan, ReadEntry, Resolve, Script, Stopped>;
  enum class Kind { Scan, ReadEntry, Resolve, Script, Stopped };

  static HostError scan(std::string root, ErrorPtr manifest_error);
  static HostError read_entry(std::string path, ErrorPtr read_error);
  static HostError resolve(ErrorPtr resolve_error);
  static HostError script(vm::ScriptError error);
  static HostError stopped();

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] const Variant& variant() const { return value_; }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  [[nodiscard]] std::string message() const override;

 private:
  explicit HostError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

// A mods directory loaded into one VM. A mod whose entry script fails is disabled (faulted
// in the VM and listed in `failures`) and the rest of the set still loads; the registration
// window stays open until the holder freezes the VM and sets `frozen`.
struct ModHost {
  modload::resolve::ResolvedSet resolved;
  vm::Failures failures;
  vm::WorldOptions world_options;
  lua_vm::LuaVm vm;
  bool frozen = false;

  // Scans `mods_dir`, keeps the selected mods (every mod without a selection), resolves their
  // load order and world options (`given` pairs "mod:option" with the value text), creates
  // the VM and loads each mod in order. Every call the VM arms, the entry scripts' included,
  // is stopped after `cpu_limit` of CPU time whatever its count. `stop` becomes the VM's
  // (LuaVm::set_stop): once it is asked, the entry script running ends as one out of time,
  // no further one begins, and the load answers HostError::Stopped.
  static std::expected<ModHost, HostError> load_selected_with_options(
      const std::filesystem::path& mods_dir, std::uint64_t memory_limit, std::uint32_t budget,
      const std::optional<std::vector<std::string>>& selection,
      const std::vector<std::pair<std::string, std::string>>& given,
      std::chrono::nanoseconds cpu_limit = script::budget::CPU_TIME_LIMIT, StopFlag stop = {});
};

}  // namespace vossik_core::script::host
