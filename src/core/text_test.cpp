/*
 * Table-driven tests of the text helpers: each test walks an array of inputs with expected results
 * and checks one function per case, printing the input or a reason on failure. The expected values
 * follow from decode_at's rule that an ill-formed run takes the longest prefix that could still
 * begin a valid character, so similar byte strings can give one replacement or several.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace vossik_core::text {
namespace {

TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00A0name\u3000", "name"},  // no-break space, ideographic space
      {"\u2000\u200A\u2028\u2029x\u202F\u205F", "x"},
      {"\u0085x\u1680", "x"},              // next line, ogham space mark
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},              // nor is the byte-order mark
      {" \xFF ", "\xFF"},                  // invalid bytes are kept, not trimmed
      {"a\u00A0", "a"},
  };
  // trim answers a view into the input, compared here by content.
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(TextTrim, FindsFirstWhiteSpace) {
  EXPECT_EQ(find_white_space("core >=0.1"), 4u);
  EXPECT_EQ(find_white_space("core\u00A0>=0.1"), 4u);
  EXPECT_EQ(find_white_space("core>=0.1"), std::string_view::npos);
  // decode_at runs out of input after the lead byte and returns one ill-formed byte, which
  // find_white_space steps past to the end.
  EXPECT_EQ(find_white_space("\xC2"), std::string_view::npos);  // truncated, not a space
}

TEST(TextLossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Bytes E2 82 are a valid prefix cut short and give one U+FFFD, while C0 AF give two because C0
  // is no lead byte and AF then stands alone.
  const Case cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xF1\x80\x80", "\uFFFD"},  // truncated four-byte sequence: one
      {"\xF1\x80\x80z", "\uFFFDz"},
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong: each byte on its own
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x82", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(TextLossy, DisplaysPathsWithReplacement) {
  // FF leads no character, so it alone becomes U+FFFD and the bytes around it are kept.
  EXPECT_EQ(display_path(std::filesystem::path("mods/bad\xFFname")), "mods/bad\uFFFDname");
  EXPECT_EQ(display_path(std::filesystem::path("mods/ok")), "mods/ok");
}

TEST(TextControl, FindsC0DeleteAndC1Characters) {
  struct Case {
    std::string_view text;
    bool control;
  };
  // U+2028 is E2 80 A8; has_control_character only flags 80..9F right after C2, so its 80 byte
  // after E2 does not count.
  const Case cases[] = {
      {"plain name", false},     {"", false},
      {"tab\there", true},       {std::string_view("nul\0x", 5), true},
      {"line\n", true},          {"\x1F", true},
      {"del\x7F", true},         {"nel\xC2\x85", true},
      {"c1 end \xC2\x9F", true}, {"nbsp\xC2\xA0", false},
      {"caf\xC3\xA9", false},    {"\xE2\x80\xA8 line separator", false},
      {"\xC2\x80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_character(c.text), c.control) << c.text;
}

TEST(TextEscape, WritesOutEveryControlCharacterAndKeepsTheRest) {
  struct Case {
    const char* why;
    std::string_view text;
    std::string_view escaped;
  };
  // In the ill-formed case, C2 is followed by x, outside 80..BF, so char_at takes C2 alone as
  // U+FFFD and the original byte is copied back.
  const Case cases[] = {
      {"plain", "plain name", "plain name"},
      {"line breaks and tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
      {"ESC and BEL", "\x1b[31mred\x07", "\\x1b[31mred\\x07"},
      {"NUL and DEL", std::string_view("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 range ends", "\xC2\x80|\xC2\x85|\xC2\x9F", "\\u{80}|\\u{85}|\\u{9f}"},
      {"no-break space and accented letters stay",
       "\xC2\xA0"
       "caf\xC3\xA9",
       "\xC2\xA0"
       "caf\xC3\xA9"},
      {"ill-formed bytes stay as they are", "\xFF\xC2x\x80", "\xFF\xC2x\x80"},
      {"a real replacement character stays", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.escaped) << c.why;
}

// Each case puts the fault at several offsets, so that it falls inside the eight-byte ASCII
// steps, in a short tail and at the very end.
TEST(TextValidUtf8, AcceptsWellFormedTextAndRefusesEveryIllFormedSequence) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"b:stone", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x92\xA9", true},   // U+1F4A9
      {"\x80", false},              // a lone continuation byte
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    // Twelve placements per case: with 8 or 13 bytes before, the fault comes after a whole ASCII
    // word; with 3 before and no tail, the text is under eight bytes and only the single-byte path
    // runs.
    for (const std::size_t before : {0, 3, 8, 13}) {
      for (const std::size_t after : {0, 1, 9}) {
        const std::string text = std::string(before, 'a') + std::string(c.bytes) + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << "case " << ::testing::PrintToString(std::string(c.bytes))
                                                << " after " << before << " bytes, before " << after;
      }
    }
  }
}

}  // namespace
}  // namespace vossik_core::text
