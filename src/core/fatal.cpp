/*
 * Reports a broken invariant to the log and to stderr, then aborts.
 */
#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.hpp"

namespace vossik_core {

void fatal(std::string_view message) {
  log::error("vossik_core::fatal", message);
  log::flush();
  // The precision comes from the size, because a string_view need not be null-terminated.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vossik_core
