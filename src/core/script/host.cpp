#include "core/script/host.hpp"

#include <fmt/format.h>

namespace vossik_core::script::host {

HostError HostError::scan(std::string root, ErrorPtr manifest_error) {
  HostError e(Scan{std::move(root)});
  e.set_cause(std::move(manifest_error));
  return e;
}

HostError HostError::read_entry(std::string path, ErrorPtr read_error) {
  HostError e(ReadEntry{std::move(path)});
  e.set_cause(std::move(read_error));
  return e;
}

HostError HostError::resolve(ErrorPtr resolve_error) {
  HostError e(Resolve{});
  e.set_cause(std::move(resolve_error));
  return e;
}

HostError HostError::script(vm::ScriptError error) { return HostError(Script{std::move(error)}); }

std::string HostError::message() const {
  switch (kind()) {
    case Kind::Scan:
      return fmt::format("could not read mods from `{}`", std::get<Scan>(value_).root);
    case Kind::ReadEntry:
      return fmt::format("could not read `{}`", std::get<ReadEntry>(value_).path);
    case Kind::Resolve:
      return "could not resolve mod dependencies";
    case Kind::Script:
      return std::get<Script>(value_).error.message();
  }
  return {};
}

}  // namespace vossik_core::script::host
