// Test support: runs the b3sum program over some bytes, as an oracle independent of our
// own BLAKE3 code. Header-only so that only the test executables carry it.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>

namespace vossik_core::b3sum_oracle {

// True when a b3sum program is on the PATH.
inline bool available() { return std::system("b3sum --version >/dev/null 2>&1") == 0; }

// The hexadecimal output of `b3sum --length {length}` over `bytes`, or none when b3sum
// could not be run.
inline std::optional<std::string> hex_of(std::span<const std::uint8_t> bytes, std::size_t length = 32) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vossik-b3sum-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::nullopt;
  ::close(fd);
  {
    std::ofstream out(tmpl, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string cmd = "b3sum --no-names --num-threads 1 --length " + std::to_string(length) + " '" + tmpl + "'";
  std::optional<std::string> result;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    std::string text;
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) text += buf.data();
    if (::pclose(pipe) == 0) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      result = text;
    }
  }
  std::filesystem::remove(tmpl);
  return result;
}

// The same for a file already on disk.
inline std::optional<std::string> hex_of_file(const std::filesystem::path& path) {
  const std::string cmd = "b3sum --no-names --num-threads 1 '" + path.string() + "'";
  std::optional<std::string> result;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    std::string text;
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) text += buf.data();
    if (::pclose(pipe) == 0) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      result = text;
    }
  }
  return result;
}

}  // namespace vossik_core::b3sum_oracle
