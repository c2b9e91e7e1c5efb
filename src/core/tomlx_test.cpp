/*
 * Tests the strict TOML reader end to end, starting from document text. It covers syntax errors
 * and their positions, and the refusal of the first unknown key in document order at every nesting
 * level. It also covers typed reads with fallbacks, and the exact messages for wrong types and
 * out-of-range integers. Messages are compared whole, so any change to their wording or to the
 * reported position shows up here.
 */
#include "core/tomlx.hpp"

#include <gtest/gtest.h>

namespace vossik_core::tomlx {
namespace {

TEST(Tomlx, ReportsSyntaxErrorsWithTheirPosition) {
  // Only the line is compared exactly; for the column, the message is only checked to contain one.
  auto doc = parse("a = 1\nb = = 2\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().line, 2u);
  EXPECT_NE(doc.error().message().find("at line 2, column"), std::string::npos) << doc.error().message();
  // A key given twice is a syntax error of the document.
  EXPECT_FALSE(parse("a = 1\na = 2\n").has_value());
}

TEST(Tomlx, RefusesTheFirstUnknownKeyInDocumentOrder) {
  // "zz" sorts after "b" but stands first in the document.
  auto doc = parse("zz = 1\nb = 2\na = 3\n").value();
  // `b` is unknown too, but `zz` is reported because it stands first.
  auto t = Table::open(doc, {"a"});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "unknown field `zz`, expected `a` at line 1, column 1");

  // One document checks the key-list wording for zero, two and three allowed keys, and that
  // listing the key accepts it.
  auto one = parse("x = 1").value();
  EXPECT_EQ(Table::open(one, {}).error().reason, "unknown field `x`, there are no fields");
  EXPECT_EQ(Table::open(one, {"a", "b"}).error().reason, "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(Table::open(one, {"a", "b", "c"}).error().reason, "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_TRUE(Table::open(one, {"x"}).has_value());
}

TEST(Tomlx, RefusesUnknownKeysInNestedTablesAndTableArrays) {
  auto doc = parse(
                 "name = \"n\"\n"
                 "[theme]\nfont = \"a.ttf\"\n[theme.colours]\nfg = \"#000000\"\n")
                 .value();
  // Listing `item`, which the document lacks, is allowed: the keys are a permitted set, not a
  // required one.
  auto root = Table::open(doc, {"name", "theme", "item"}).value();
  auto theme = root.table("theme", {"font", "colours"}).value();
  ASSERT_TRUE(theme.has_value());
  auto colours = theme->table("colours", {"text", "accent"});
  ASSERT_FALSE(colours.has_value());
  EXPECT_EQ(colours.error().message(), "unknown field `fg`, expected `text` or `accent` at line 5, column 1");

  auto items = parse("[[item]]\nid = \"a\"\n[[item]]\nid = \"b\"\nextra = true\n").value();
  // The first `[[item]]` passes and the second fails on `extra`, so the whole list is refused.
  auto list = Table::open(items, {"item"}).value().tables("item", {"id"});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "unknown field `extra`, expected `id` at line 5, column 1");
}

TEST(Tomlx, ReadsTypedValuesWithDefaults) {
  auto doc = parse(
                 "s = \"text\"\nflag = true\nn = 7\nlist = [\"a\", \"b\"]\nf = 1.5\nfi = 2\n"
                 "[[t]]\nk = 1\n[[t]]\nk = 2\n")
                 .value();
  // `absent` is listed but not present, which every getter reads as not given.
  auto root = Table::open(doc, {"s", "flag", "n", "list", "f", "fi", "t", "absent"}).value();
  EXPECT_EQ(root.string("s").value(), "text");
  EXPECT_EQ(root.string_or("absent", "d").value(), "d");
  EXPECT_EQ(root.optional_string("absent").value(), std::nullopt);
  EXPECT_TRUE(root.boolean_or("flag", false).value());
  EXPECT_TRUE(root.boolean_or("absent", true).value());
  EXPECT_EQ(root.integer_or<std::uint32_t>("n", 0).value(), 7u);
  EXPECT_EQ(root.integer_or<std::uint32_t>("absent", 9).value(), 9u);
  EXPECT_EQ(root.strings("list").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(root.strings("absent").value().empty());
  EXPECT_EQ(root.optional_float("f").value(), 1.5);
  // `fi` is an integer and still reads as a float.
  EXPECT_EQ(root.optional_float("fi").value(), 2.0);
  auto t = root.tables("t", {"k"}).value();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].integer_or<int>("k", 0).value(), 2);
  EXPECT_TRUE(root.tables("absent", {"k"}).value().empty());
  EXPECT_EQ(root.string("absent").error().reason, "missing field `absent`");
}

TEST(Tomlx, RefusesWrongTypesAndOutOfRangeIntegers) {
  auto doc = parse(
                 "s = 3\nb = \"yes\"\nneg = -1\nbig = 4294967296\nmax = 4294967295\nlist = [\"a\", 1]\n"
                 "notlist = \"a\"\nt = \"x\"\nta = [1]\nf = \"1\"\n")
                 .value();
  auto root = Table::open(doc, {"s", "b", "neg", "big", "max", "list", "notlist", "t", "ta", "f"}).value();
  // Type errors point at the value, which starts at column 5, after `s = `.
  EXPECT_EQ(root.string("s").error().message(), "invalid type: integer `3`, expected a string at line 1, column 5");
  EXPECT_EQ(root.boolean_or("b", false).error().reason, "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(root.integer_or<std::uint32_t>("neg", 0).error().reason, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(root.integer_or<std::uint32_t>("big", 0).error().reason,
            "invalid value: integer `4294967296`, expected u32");
  // 4294967295 is 2^32 − 1, the largest u32, and is accepted; one more is refused just above.
  EXPECT_EQ(root.integer_or<std::uint32_t>("max", 0).value(), 4294967295u);
  EXPECT_EQ(root.integer_or<std::int16_t>("big", 0).error().reason,
            "invalid value: integer `4294967296`, expected i16");
  // The integer 3 under `s` is refused as a string yet reads as a u32: the kind check belongs to
  // the getter, not to the key.
  EXPECT_EQ(root.integer_or<std::uint32_t>("s", 0).value(), 3u);
  EXPECT_EQ(root.integer_or<std::uint32_t>("b", 0).error().reason, "invalid type: string \"yes\", expected u32");
  // Column 14 is where the `1` stands in `list = ["a", 1]`.
  EXPECT_EQ(root.strings("list").error().message(),
            "invalid type: integer `1`, expected a string at line 6, column 14");
  EXPECT_EQ(root.strings("notlist").error().reason, "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(root.table("t", {}).error().reason, "invalid type: string \"x\", expected a table");
  EXPECT_EQ(root.tables("ta", {}).error().reason, "invalid type: integer `1`, expected a table");
  EXPECT_EQ(root.optional_float("f").error().reason, "invalid type: string \"1\", expected a number");
}

TEST(Tomlx, ReadsFreeKeyedStringTables) {
  // The quoted key with a colon comes back without its quotes, and the map compares in key order,
  // so `caves` comes before `my_mod:biome`.
  auto doc = parse("[opts]\n\"my_mod:biome\" = \"Desert\"\ncaves = \"true\"\n[bad]\nx = 1\n").value();
  auto root = Table::open(doc, {"opts", "bad", "absent"}).value();
  EXPECT_EQ(root.string_map("opts").value(),
            (std::map<std::string, std::string>{{"caves", "true"}, {"my_mod:biome", "Desert"}}));
  EXPECT_TRUE(root.string_map("absent").value().empty());
  EXPECT_EQ(root.string_map("bad").error().message(),
            "invalid type: integer `1`, expected a string at line 5, column 5");
}

}  // namespace
}  // namespace vossik_core::tomlx
