/*
 * Decodes UTF-8 one character at a time in decode_at, which most functions here share:
 * is_valid_utf8 fails on the first ill-formed result, trim and find_white_space count ill-formed
 * bytes as non-space, and lossy_utf8 and char_at turn them into U+FFFD. An ill-formed run still
 * advances by at least one byte, so every loop ends. has_control_character works on raw bytes
 * instead.
 */
#include "core/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace vossik_core::text {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t code;     // kInvalid for an ill-formed subsequence
  std::size_t size;  // bytes taken: the whole character, or the maximal ill-formed subpart
};

// Decodes the character at `i` (< s.size()). An ill-formed sequence takes the longest
// prefix that could still have begun a valid character, and at least one byte.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  // lo and hi bound the first continuation byte only; E0, ED, F0 and F4 narrow them to refuse
  // overlongs, surrogates and values past U+10FFFF, so E0 80 80 fails at its second byte.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t code = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80..C1 and F5..FF begin no character, so such a byte is one ill-formed subpart on its
    // own.
    return {kInvalid, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Input that ends after k fitting bytes keeps them as one subpart: a trailing F1 80 80 returns
    // size 3.
    if (i + k >= s.size()) return {kInvalid, k};
    const std::uint8_t b = byte(i + k);
    const std::uint8_t min = k == 1 ? lo : std::uint8_t{0x80};
    const std::uint8_t max = k == 1 ? hi : std::uint8_t{0xBF};
    // The out-of-range byte is not taken but starts the next read, so a broken prefix never
    // swallows a valid character after it.
    if (b < min || b > max) return {kInvalid, k};
    // Six bits per byte: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (b & 0x3Fu);
  }
  return {code, need + 1};
}

// Only ever given U+FFFD here, which it writes as EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F; in well-formed UTF-8 a C2 always leads.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Plain ASCII, eight bytes at a time: most texts a mod passes are nothing else.
    if (i + 8 <= bytes.size()) {
      std::uint64_t word = 0;
      // memcpy reads the word at any alignment; the mask tests the top bit of each byte, so byte
      // order does not matter.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    // A single ASCII byte (the tail of a short name) needs no decoding.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(bytes, i);
    if (d.code == kInvalid) return false;
    i += d.size;
  }
  return true;
}

Char char_at(std::string_view s, std::size_t i) {
  const Decoded d = decode_at(s, i);
  return {d.code == kInvalid ? char32_t{0xFFFD} : d.code, d.size};
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode_at(s, begin);
    if (d.code == kInvalid || !is_white_space(d.code)) break;
    begin += d.size;
  }
  // end is the byte past the last non-White_Space character, ill-formed ones included, or begin
  // when none follows. For space, FF, space: begin is 1, end is 2, and only FF is left.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Decoded d = decode_at(s, i);
    i += d.size;
    if (d.code == kInvalid || !is_white_space(d.code)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t find_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (d.code != kInvalid && is_white_space(d.code)) return i;
    i += d.size;
  }
  return std::string_view::npos;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a start: each ill-formed subpart grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.code == kInvalid) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(bytes.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // char_at reads ill-formed bytes as U+FFFD, which is no control, so `piece` copies their
    // original bytes in the last branch.
    const auto c = char_at(s, i);
    const auto piece = s.substr(i, c.size);
    i += c.size;
    if (c.code == '\n') {
      out += "\\n";
    } else if (c.code == '\r') {
      out += "\\r";
    } else if (c.code == '\t') {
      out += "\\t";
    } else if (c.code < 0x20 || c.code == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c.code));
    } else if (c.code >= 0x80 && c.code <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c.code));
    } else {
      out += piece;
    }
  }
  return out;
}

}  // namespace vossik_core::text
