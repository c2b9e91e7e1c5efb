// The world the world database benchmarks run on: a fresh world file with the terrain's six
// materials.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/error.hpp"
#include "core/material.hpp"
#include "core/persist/open.hpp"

namespace vossik_bench {

[[noreturn]] inline void fail(const char* what, const vossik_core::Error& e) {
  std::printf("%s: %s\n", what, vossik_core::display_chain(e).c_str());
  std::exit(1);
}

// The world database in `dir`, with "b:stone", "b:dirt", "b:grass", "b:coal", "b:iron" and
// "b:gravel".
inline vossik_core::persist::WorldDb open_db(const std::filesystem::path& dir) {
  vossik_core::material::Registry reg;
  for (const char* name : {"b:stone", "b:dirt", "b:grass", "b:coal", "b:iron", "b:gravel"})
    if (!reg.register_name(name)) std::exit(1);
  auto db = vossik_core::persist::open_world_file(dir, reg);
  if (!db) fail("open", db.error());
  return std::move(*db);
}

}  // namespace vossik_bench
