// Temporary directories for the mod loading tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vossik_core::modload::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vossik-modload-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative`, creating the directories on the way.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out << content;
    return full;
  }

  // A mod directory with a manifest and, unless told otherwise, an entry script.
  std::filesystem::path mod(const std::filesystem::path& relative, std::string_view manifest,
                            bool with_entry = true) const {
    write(relative / "mod.toml", manifest);
    if (with_entry) write(relative / "init.lua", "-- entry\n");
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vossik_core::modload::testing
