/*
 * Reads and checks values that script bindings take from Lua and reports problems as error
 * strings, never by raising. It converts numbers to 64-bit patterns or whole numbers, reads a
 * `domain` with a default, and reads a block `position` and a content hash given as hex text or as
 * a byte list. Mod paths are normalised and refused when they are empty, absolute or contain "..".
 * hash_mod_file chains these steps: it validates the path, finds the mod's directory in a named
 * table, opens and checks the file, charges its size (rounded down to whole units) to the budget,
 * and streams it into a tagged BLAKE3 hash.
 */
#include "core/script/readers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/blake3.hpp"
#include "core/float_text.hpp"
#include "core/script/budget.hpp"
#include "core/script/binding.hpp"
#include "core/text.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// How much of a hashed file is read at a time.
constexpr std::size_t READ_PIECE = 256 * 1024;

// 2^64 as a double, exactly.
constexpr double TWO_POW_64 = 18446744073709551616.0;

// Turns a binding conversion error into the plain string that every function here returns as its
// error.
std::string conversion_text(const binding::LuaError& error) { return error.text(); }

// An open file descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // A negative descriptor, as a failed open leaves, is held but never closed.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string float_text(double value) { return vossik_core::float_text::display(value); }

std::string float_text(float value) { return vossik_core::float_text::display(value); }

std::expected<std::uint64_t, std::string> bits_from_lua(lua_State* L, int idx, std::string_view what) {
  const int type = lua_type(L, idx);
  // An integer keeps its two's-complement bits, so -1 becomes 0xffffffffffffffff.
  if (type == LUA_TNUMBER && lua_isinteger(L, idx)) {
    return static_cast<std::uint64_t>(lua_tointeger(L, idx));
  }
  if (type == LUA_TNUMBER) {
    const double x = lua_tonumber(L, idx);
    // NaN fails this range test too, as both comparisons are false for it.
    if (x >= 0.0 && x < TWO_POW_64) {
      const auto u = static_cast<std::uint64_t>(x);
      const auto back = static_cast<double>(u);
      // Comparing bit for bit requires an exact round trip. 2.0 gives 2, but 2.5 truncates to 2
      // and fails. -0.0 passes the range test yet comes back as +0.0, so it is refused as well.
      if (std::memcmp(&back, &x, sizeof x) == 0) return u;
      return std::unexpected(fmt::format("{} must be a whole number, not {}", what, float_text(x)));
    }
    // Reached for negative values, NaN, infinities and values of at least 2^64.
    return std::unexpected(fmt::format("{} must be an integer, not number", what));
  }
  // Only the type tag is tested, so strings are refused even when they hold a number.
  return std::unexpected(fmt::format("{} must be an integer, not {}", what, binding::kind_name(L, idx)));
}

// lua_tointegerx follows Lua's conversion rules: integers, floats with an exact integral value and
// numeric strings succeed (3.0 gives 3, "7" gives 7), while 3.5 or a table gives nullopt.
std::optional<std::int64_t> whole_number(lua_State* L, int idx) {
  int ok = 0;
  const lua_Integer value = lua_tointegerx(L, idx, &ok);
  if (ok == 0) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::expected<std::string, std::string> domain_of(lua_State* L, int table) {
  auto domain = binding::field<std::optional<std::string>>(L, table, "domain");
  if (!domain) return std::unexpected(conversion_text(domain.error()));
  // A missing or empty `domain` falls back to "overworld"; a value that is not a string is an
  // error, taken from the conversion.
  if (!*domain || (*domain)->empty()) return std::string("overworld");
  return std::move(**domain);
}

std::string hex_bytes(std::span<const std::uint8_t, 32> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Lower-case, high nibble first: byte 0xa5 gives "a5", so 32 bytes give 64 characters.
  for (std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

std::expected<std::optional<std::array<std::int64_t, 3>>, std::string> universal_position(lua_State* L, int table,
                                                                                          std::string_view caller) {
  // Made absolute first, because pushing the field would shift a negative index.
  table = lua_absindex(L, table);
  lua_getfield(L, table, "position");
  // Pops the `position` value on every return path, error or not, leaving the stack as it was on
  // entry.
  struct Pop {
    lua_State* L;
    ~Pop() { lua_pop(L, 1); }
  } pop{L};
  const int type = lua_type(L, -1);
  // A missing position is not an error; it answers an empty optional.
  if (type == LUA_TNIL) return std::optional<std::array<std::int64_t, 3>>{};
  if (type != LUA_TTABLE) {
    return std::unexpected(conversion_text(binding::LuaError::from_lua(binding::kind_name(L, -1), "table")));
  }
  std::array<std::int64_t, 3> out{};
  static constexpr std::array<std::string_view, 3> AXES = {"x", "y", "z"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = binding::field<double>(L, -1, AXES[i]);
    if (!value) {
      return std::unexpected(
          fmt::format("{}: `position` needs `{}`, a number of blocks in the universe", caller, AXES[i]));
    }
    const double v = *value;
    // Checked before the cast below, since converting a non-finite or out-of-range double to int64
    // is undefined behaviour.
    if (!std::isfinite(v) || std::fabs(v) > MAX_UNIVERSAL) {
      return std::unexpected(fmt::format("{}: `position.{}` must be a finite number within 4e18 blocks, got {}", caller,
                                         AXES[i], float_text(v)));
    }
    out[i] = static_cast<std::int64_t>(v);  // within ±4e18, so in range; truncates toward zero
  }
  return out;
}

std::expected<content::ContentHash, std::string> content_hash(lua_State* L, int table, std::string_view field) {
  table = lua_absindex(L, table);
  // lua_getfield needs a NUL-terminated name, which the string_view does not promise.
  lua_getfield(L, table, std::string(field).c_str());
  struct Pop {
    lua_State* L;
    ~Pop() { lua_pop(L, 1); }
  } pop{L};
  const auto hex_message = [&] {
    return fmt::format("`{}` must be a content hash: 64 hex characters, as game.content_hash answers", field);
  };
  content::ContentHash hash{};
  const int type = lua_type(L, -1);
  if (type == LUA_TSTRING) {
    auto text = binding::from_lua<std::string>(L, -1);
    if (!text) return std::unexpected(conversion_text(text.error()));
    // The length check keeps every index in the loop below within the 64 characters.
    if (text->size() != 64) return std::unexpected(hex_message());
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = nibble((*text)[2 * i]);
      const int lo = nibble((*text)[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::unexpected(hex_message());
      // Each pair of characters, in either case, makes one byte: "0F" or "0f" gives 15.
      hash[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return hash;
  }
  if (type == LUA_TTABLE) {
    std::size_t count = 0;
    // One element past 32 is enough to know the count is wrong.
    for (lua_Integer i = 1; count <= 32; ++i) {
      // The first nil ends the list, so a hole makes the count short and the table is refused.
      if (lua_geti(L, -1, i) == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      auto byte = binding::from_lua<std::uint8_t>(L, -1);
      lua_pop(L, 1);
      if (!byte) return std::unexpected(conversion_text(byte.error()));
      // A 33rd element is counted but not stored, which lets the check below catch a list that is
      // too long.
      if (count < 32) hash[count] = *byte;
      ++count;
    }
    if (count != 32) return std::unexpected(fmt::format("`{}` must be 32 bytes of content hash", field));
    return hash;
  }
  // Any other type, nil included, gets the hex message.
  return std::unexpected(hex_message());
}

std::expected<std::string, std::string_view> normalise_mod_path(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Trimming only decides whether the path is blank; the returned path keeps its spaces. A
  // non-blank result also means p is non-empty, so front() is valid.
  if (text::trim(p).empty()) return std::unexpected("is empty");
  // Any colon counts as absolute, which covers drive prefixes.
  if (p.front() == '/' || p.find(':') != std::string::npos) return std::unexpected("is absolute");
  std::size_t start = 0;
  // Walks each '/'-separated segment, and `<=` also visits the empty one after a trailing slash.
  // "a/../b" is refused at its "..", while "a..b" and "./x" pass unchanged.
  while (start <= p.size()) {
    // When no '/' is left, find answers npos and min clamps it to the end. The last segment then
    // runs to the end, and start moves past size, which ends the loop.
    const std::size_t end = std::min(p.find('/', start), p.size());
    if (std::string_view(p).substr(start, end - start) == "..") return std::unexpected("escapes the mod directory");
    start = end + 1;
  }
  return p;
}

std::expected<std::string, std::string> validate_mod_path(std::string_view caller, std::string_view path) {
  auto normalised = normalise_mod_path(path);
  if (!normalised) {
    // The message quotes the path as given, not the normalised form.
    return std::unexpected(fmt::format("{}: path `{}` {}. Paths are relative to your mod's own directory.", caller,
                                       path, normalised.error()));
  }
  return std::move(*normalised);
}

std::expected<content::ContentHash, std::string> hash_mod_file(lua_State* L, std::string_view mod_id,
                                                               std::string_view caller, std::string_view path) {
  auto normalised = validate_mod_path(caller, path);
  if (!normalised) return std::unexpected(std::move(normalised).error());

  std::optional<std::string> dir;
  // A missing named table or a non-string entry leaves dir empty. The inner pop removes the
  // looked-up entry and the outer pop removes the named value whatever its type, so the stack
  // balances on every path.
  if (binding::push_named(L, "vossik.mod_dirs") == LUA_TTABLE) {
    binding::push(L, mod_id);
    if (lua_rawget(L, -2) == LUA_TSTRING) {
      std::size_t len = 0;
      const char* data = lua_tolstring(L, -1, &len);
      dir.emplace(data, len);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  if (!dir) return std::unexpected(fmt::format("{}: mod `{}` has no directory to read from", caller, mod_id));

  const std::filesystem::path joined = std::filesystem::path(*dir) / *normalised;
  // Judged on the joined path alone, before anything is opened.
  if (!content::is_distributable(joined)) {
    return std::unexpected(
        fmt::format("{}: `{}` is not a file clients are sent — a picture is a .png or .jpg", caller, path));
  }
  const auto read_failed = [&](std::string_view why) {
    return fmt::format("{}: `{}` is not a file in mod `{}`'s directory: {}", caller, path, mod_id, why);
  };
  const auto too_large = [&](std::uint64_t size) {
    return fmt::format("{}: `{}` is {} bytes, and a client takes at most {}", caller, path, size, MAX_CLIENT_FILE);
  };

  // Opened without blocking, so a FIFO put in the file's place cannot stall the call; the
  // type and size are then judged on what was opened.
  const Fd fd(::open(joined.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(read_failed(std::strerror(errno)));
  struct stat info {};
  // fstat runs on the open descriptor, so the type and size checks apply to the file actually
  // opened, not to whatever the path names later.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(read_failed(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(read_failed("not a regular file"));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Refused before the size is charged, so an oversized file costs nothing from the budget.
  if (size > MAX_CLIENT_FILE) return std::unexpected(too_large(size));

  // The whole size is paid before any byte is hashed.
  budget::charge(L, size / budget::BYTES_PER_UNIT);

  // Hashed as it is read, a piece at a time: no copy of the file is held. A file that grew
  // since fstat is still caught at one byte past the cap.
  std::vector<std::uint8_t> piece(READ_PIECE);
  blake3::Hasher hasher;
  // The content tag goes in first, so the digest covers the tag followed by the file's bytes, not
  // the bytes alone.
  hasher.update(content::CONTENT_TAG);
  std::uint64_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      // An interrupted read is retried; any other read error ends the call with its errno text.
      if (errno == EINTR) continue;
      return std::unexpected(read_failed(std::strerror(errno)));
    }
    // A zero-byte read is end of file.
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
    // Reports the larger of the bytes read so far and the fstat size.
    if (got > MAX_CLIENT_FILE) return std::unexpected(too_large(std::max<std::uint64_t>(got, size)));
    hasher.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finalize();
}

}  // namespace vossik_core::script::lua_vm
