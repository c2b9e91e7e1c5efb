/*
 * Renders an error followed by its causes, following source() until it yields nullptr.
 */
#include "core/error.hpp"

namespace vossik_core {

std::string display_chain(const Error& error) {
  std::string out = error.message();
  for (const Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
    out += "\n  caused by: ";
    out += cause->message();
  }
  return out;
}

}  // namespace vossik_core
