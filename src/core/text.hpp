// Text helpers: UTF-8 validity, trimming by the Unicode White_Space property, and the lossy
// UTF-8 form in which paths appear in messages.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vossik_core::text {

// True for the code points with the Unicode White_Space property (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool is_white_space(char32_t c);

// `s` without the White_Space characters at either end. Bytes that are not valid UTF-8 are
// never trimmed.
[[nodiscard]] std::string_view trim(std::string_view s);

// The byte offset of the first White_Space character of `s`, or std::string_view::npos.
[[nodiscard]] std::size_t find_white_space(std::string_view s);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The character that begins at byte `i` (< s.size()) and its length in bytes. An ill-formed
// subsequence reads as U+FFFD, with the length lossy_utf8 gives it.
struct Char {
  char32_t code;
  std::size_t size;
};
[[nodiscard]] Char char_at(std::string_view s, std::size_t i);

// True when well-formed UTF-8 `s` holds a control character (U+0000..U+001F,
// U+007F..U+009F).
[[nodiscard]] bool has_control_character(std::string_view s);

// `s` with its control characters written out, so that text from a client or a mod can never
// start a line of its own: "\\n", "\\r", "\\t", other C0 controls and DEL as "\\x" and two hex
// digits, U+0080..U+009F as "\\u{80}".."\\u{9f}". Everything else, ill-formed bytes included,
// is kept as it is.
[[nodiscard]] std::string escape_controls(std::string_view s);

// `bytes` as valid UTF-8: every maximal ill-formed subsequence becomes one U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// A path as it appears in messages: its bytes, with invalid UTF-8 replaced.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

}  // namespace vossik_core::text
