// The mod template the executable carries: the files a new mod starts from, in the order
// they are written. The bytes are embedded at build time from the template tree beside this
// header and from the API reference and guide under api/.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vossik_server::scaffold {

struct TemplateEntry {
  std::string_view path;                // relative, components separated by "/"
  std::span<const std::uint8_t> bytes;  // the stored contents
  bool substituted;                     // text whose markers and headers are filled in
};

// The eight entries, in order: mod.toml, init.lua, README.md, .luarc.json,
// textures/block.png, sounds/ping.wav, stubs/game.lua, AGENTS.md.
[[nodiscard]] std::span<const TemplateEntry> template_entries();

}  // namespace vossik_server::scaffold
