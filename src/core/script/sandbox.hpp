// Reading a mod's script files from disk, for the entry script and `require`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vossik_core::script::sandbox {

// The whole text of the file at `path`, which must be a regular file (a FIFO or device is
// refused without waiting on it) of at most `max_bytes` bytes and valid UTF-8. A failure
// answers the system's error text, or the rule that was broken.
[[nodiscard]] std::expected<std::string, std::string> read_source(const std::filesystem::path& path,
                                                                  std::uint64_t max_bytes);

}  // namespace vossik_core::script::sandbox
