#include "server/checkmods.hpp"

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"

namespace vossik_server::checkmods {

namespace host = vossik_core::script::host;
namespace material = vossik_core::material;
using vossik_core::text::display_path;

std::expected<CheckReport, std::string> check(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found ||
      status.type() == std::filesystem::file_type::none) {
    return std::unexpected(fmt::format("no such directory: `{}`", display_path(dir)));
  }
  if (status.type() != std::filesystem::file_type::directory) {
    return std::unexpected(fmt::format("`{}` is not a directory", display_path(dir)));
  }
  auto loaded = host::ModHost::load_selected_with_options(dir, MEMORY_LIMIT, INSTRUCTION_BUDGET, std::nullopt, {});
  if (!loaded) return std::unexpected(vossik_core::display_chain(loaded.error()));
  return check_host(*loaded, dir);
}

CheckReport check_host(host::ModHost& loaded, const std::filesystem::path& dir) {
  CheckReport report;
  for (const auto& mod : loaded.resolved.mods) report.loaded.push_back(fmt::format("{} {}", mod.id, mod.version));
  for (const auto& aside : loaded.resolved.aside) {
    report.stood_aside.push_back(fmt::format("`{}` stood aside for `{}`", aside.id, aside.replaced_by));
  }
  for (const auto& [mod_id, error] : loaded.failures) report.failed.emplace_back(mod_id, error.message());

  if (auto frozen = loaded.vm.freeze(); !frozen) {
    report.failed.emplace_back("<freeze>", frozen.error().message());
    return report;
  }
  loaded.frozen = true;

  if (auto ticked = loaded.vm.tick(1)) {
    for (const auto& [mod_id, error] : *ticked) {
      report.failed.emplace_back(mod_id, fmt::format("failed on its first tick: {}", error.message()));
    }
  } else {
    report.failed.emplace_back("<tick>", ticked.error().message());
  }

  const auto blocks = loaded.vm.registered_blocks();
  material::Registry registry;
  cross_check(blocks, registry, report);

  if (blocks.empty()) report.warnings.emplace_back("no blocks registered; this mod set has no placeable content");
  if (loaded.resolved.mods.empty()) {
    report.warnings.push_back(fmt::format("no mods found under `{}`", display_path(dir)));
  }
  return report;
}

void cross_check(const std::vector<std::pair<std::string, material::MaterialId>>& blocks, material::Registry& registry,
                 CheckReport& report) {
  for (const auto& [block, host_id] : blocks) {
    report.blocks.push_back(block);
    auto engine_id = registry.register_name(block);
    if (engine_id) {
      if (*engine_id != host_id) {
        report.failed.emplace_back(
            block, fmt::format("the engine would assign id {} but the script VM handed out {} \u2014 every block "
                               "this mod places would be the wrong material",
                               *engine_id, host_id));
      }
    } else {
      report.failed.emplace_back(block, engine_id.error().message());
    }
  }
}

bool report_and_code(const std::filesystem::path& dir, const CheckReport& report, std::ostream& out,
                     std::ostream& err) {
  out << fmt::format("checking mods in `{}`\n", display_path(dir));
  if (report.loaded.empty()) {
    out << "  no mods loaded\n";
  } else {
    out << fmt::format("  {} mod(s) loaded, in order:\n", report.loaded.size());
    for (const auto& mod : report.loaded) out << fmt::format("    {}\n", mod);
  }
  for (const auto& aside : report.stood_aside) out << fmt::format("  reference mod {}\n", aside);
  if (!report.blocks.empty()) {
    out << fmt::format("  {} block(s) registered:\n", report.blocks.size());
    for (std::size_t i = 0; i < report.blocks.size(); ++i) {
      out << fmt::format("    {} (id {})\n", report.blocks[i], i + 2);
    }
  }
  for (const auto& warning : report.warnings) out << fmt::format("  warning: {}\n", warning);
  out.flush();
  if (report.failed.empty()) {
    out << "OK\n";
    out.flush();
    return false;
  }
  err << fmt::format("  {} mod(s) FAILED:\n", report.failed.size());
  for (const auto& [name, reason] : report.failed) err << fmt::format("    {}: {}\n", name, reason);
  err << "FAILED \u2014 these mods would be silently disabled on a live server (charter rule 10), which is "
         "exactly what this command exists to surface.\n";
  err.flush();
  return true;
}

}  // namespace vossik_server::checkmods
