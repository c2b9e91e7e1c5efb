// The error of loading a mod set into a script host.
#pragma once

#include <string>
#include <variant>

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
  using Variant = std::variant<Scan, ReadEntry, Resolve, Script>;
  enum class Kind { Scan, ReadEntry, Resolve, Script };

  static HostError scan(std::string root, ErrorPtr manifest_error);
  static HostError read_entry(std::string path, ErrorPtr read_error);
  static HostError resolve(ErrorPtr resolve_error);
  static HostError script(vm::ScriptError error);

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

}  // namespace vossik_core::script::host
