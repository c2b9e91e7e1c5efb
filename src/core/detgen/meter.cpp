/*
 * Supplies one shared meter whose three charges all do nothing, a function-local static that every
 * call hands back by reference.
 */
#include "core/detgen/meter.hpp"

namespace vossik_core::detgen::meter {

namespace {

class Unmetered final : public Meter {
 public:
  void work(std::uint64_t) override {}
  void evaluation(const density::Density&, std::uint64_t) override {}
  void hold(std::size_t) override {}
};

}  // namespace

Meter& unmetered() {
  static Unmetered meter;
  return meter;
}

}  // namespace vossik_core::detgen::meter
