// Temporary directories holding mods, for the mod loading tests.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/test_support/temp_dir.hpp"

namespace vossik_core::modload::testing {

class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("vossik-modload") {}

  // A mod directory with a manifest and, unless told otherwise, an entry script.
  std::filesystem::path mod(const std::filesystem::path& relative, std::string_view manifest,
                            bool with_entry = true) const {
    write(relative / "mod.toml", manifest);
    if (with_entry) write(relative / "init.lua", "-- entry\n");
    return path() / relative;
  }
};

}  // namespace vossik_core::modload::testing
