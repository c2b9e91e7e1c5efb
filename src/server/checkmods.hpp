// The mods check: would the mods of a directory load and stay enabled on a live server?
//
// `check` loads the directory the way start-up does (same memory limit and instruction
// budget), closes the registration window, runs one tick and cross-checks every registered
// block against a fresh material registry, with no world, database, network or thread of
// its own. Whatever a live server would only log and then disable is collected as a failure.
// `report_and_code` prints the result: progress on one stream, failures on the other.
#pragma once

#include <filesystem>
#include <expected>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "core/material.hpp"
#include "core/script/host.hpp"

namespace vossik_server::checkmods {

// Script memory and instructions per call, as start-up loads the mods.
inline constexpr std::uint64_t MEMORY_LIMIT = 268'435'456;
inline constexpr std::uint32_t INSTRUCTION_BUDGET = 20'000'000;

// What a check found, each list in the order the check found its entries.
struct CheckReport {
  std::vector<std::string> stood_aside;  // "`{reference}` stood aside for `{replacement}`"
  std::vector<std::string> loaded;       // "{id} {version}", in load order; failed mods stay
  // (mod id, block id or "<freeze>"/"<tick>", reason)
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<std::string> blocks;    // registered block ids, in the host's id order
  std::vector<std::string> warnings;  // conditions that do not fail the check

  [[nodiscard]] bool passed() const { return failed.empty(); }
};

// Checks the mods directory `dir`. The error text means nothing could be examined: the
// directory is missing or no directory, or the mod set failed to load as a whole (its
// message followed by one "\n  caused by: {}" line per cause). Prints nothing.
[[nodiscard]] std::expected<CheckReport, std::string> check(const std::filesystem::path& dir);

// The checks after loading, over a host freshly loaded from `dir`: the freeze, one tick and
// the cross-check of the blocks. Leaves the host frozen unless the freeze failed.
[[nodiscard]] CheckReport check_host(vossik_core::script::host::ModHost& host, const std::filesystem::path& dir);

// Checks the registered blocks (block id, the host's material id), in the host's order,
// against `registry`, adding each block to `report.blocks` and each disagreement to
// `report.failed`.
void cross_check(const std::vector<std::pair<std::string, vossik_core::material::MaterialId>>& blocks,
                 vossik_core::material::Registry& registry, CheckReport& report);

// Prints `report` for `dir`: everything on `out` but the failures, which go to `err`.
// Answers true when the check failed.
bool report_and_code(const std::filesystem::path& dir, const CheckReport& report, std::ostream& out, std::ostream& err);

}  // namespace vossik_server::checkmods
