/*
 * Compares formatted text with exact expected strings, for Go-style placeholders, for quoting and
 * for the shortest decimal form of a double. The placeholder table makes its Format calls while it
 * is being built; one loop then compares the stored pairs, so a mismatch does not hide the rows
 * after it. Quote, QuoteBack and ShortestDouble are called directly in their own tests. The tests
 * share no state and can run in any order.
 */
#include "vesk/base/format.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct Case {
  std::string got;
  std::string want;
};

TEST(Format, PlaceholdersTable) {
  const std::vector<std::string> list = {"a", "b"};
  // Listed with b first, while the expected text has a first: maps must print in key order.
  const StringMap headers = {{"b", "2"}, {"a", "1"}};
  // Bare Duration numbers are nanoseconds, so 1500000 is 1.5ms, and 3723.5 seconds split into 1h,
  // 2m and 3.5s. A width includes the sign: %05d turns -42 into -0042. A backtick in the text
  // makes %#q use double quotes. A missing argument leaves a marker, while a surplus one is
  // dropped. Strings holding a zero byte are built with an explicit length, since a plain literal
  // would end there.
  const std::vector<Case> cases = {
      // %v: plain forms
      {Format("%v", list), "[a b]"},
      {Format("%v", std::vector<std::string>{}), "[]"},
      {Format("%v", "text"), "text"},
      {Format("%v", true), "true"},
      {Format("%v", 42), "42"},
      {Format("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Format("%v", 2.5), "2.5"},
      {Format("%v", headers), "map[a:1 b:2]"},
      {Format("%v", Nil{}), "<nil>"},
      {Format("%v", Error()), "<nil>"},
      {Format("%v", Error("boom")), "boom"},
      // durations
      {Format("%v", Duration::Seconds(360)), "6m0s"},
      {Format("%v", Duration::Seconds(2.5)), "2.5s"},
      {Format("%v", Duration{1500000}), "1.5ms"},
      {Format("%v", Duration{1500}), "1.5\xC2\xB5s"},
      {Format("%v", Duration{999}), "999ns"},
      {Format("%v", Duration{0}), "0s"},
      {Format("%v", Duration::Seconds(3600)), "1h0m0s"},
      {Format("%v", Duration::Seconds(3723.5)), "1h2m3.5s"},
      {Format("%v", Duration{-2500000000}), "-2.5s"},
      {Format("%v", Duration::From(std::chrono::minutes(90))), "1h30m0s"},
      // %#v: literals with their type
      {Format("%#v", "a\"b"), "\"a\\\"b\""},
      {Format("%#v", list), "[]string{\"a\", \"b\"}"},
      {Format("%#v", headers), "map[string]string{\"a\":\"1\", \"b\":\"2\"}"},
      {Format("%#v", 7), "7"},
      // %q and %#q
      {Format("%q", "hi\n"), "\"hi\\n\""},
      {Format("%q", std::vector<std::string>{"start", "stop"}), "[\"start\" \"stop\"]"},
      {Format("%#q", "*.txt"), "`*.txt`"},
      {Format("%#q", "a`b"), "\"a`b\""},
      {Format("%#q", "tab\there"), "`tab\there`"},
      // %t
      {Format("%t", false), "false"},
      {Format("%t", true), "true"},
      // widths, precision, flags
      {Format("[%32s]", "abc"), "[" + std::string(29, ' ') + "abc]"},
      {Format("[%-60s]", "x"), "[x" + std::string(59, ' ') + "]"},
      {Format("[%16s]", "Uploads"), "[         Uploads]"},
      {Format("[%12d]", 42), "[          42]"},
      {Format("[%12d]", -42), "[         -42]"},
      {Format("[%-12d]", 42), "[42          ]"},
      {Format("[%12.0f]", 12345.6), "[       12346]"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("[%10.3f]", 2.0 / 3), "[     0.667]"},
      {Format("%05d", -42), "-0042"},
      {Format("%+d", 5), "+5"},
      {Format("% d", 5), " 5"},
      {Format("%10d", int64_t{-9000000000}), "-9000000000"},
      {Format("%x", "ab"), "6162"},
      {Format("%x", 255), "ff"},
      {Format("%.3s", "abcdef"), "abc"},
      {Format("%+s|% v|%0s|%-s|%s", "a", "b", "c", "d", Error("e")), "a|b|c|d|e"},
      {Format("%s|%v", std::string("x\0y", 3), std::string()), std::string("x\0y|", 4)},
      {Format("%d%%", 50), "50%"},
      // argument accounting
      {Format("%s %s", "a"), "a %!s(MISSING)"},
      {Format("%s", "a", "extra"), "a"},
      {Format("no verbs"), "no verbs"},
      {Format("%"), "%!(NOVERB)"},
  };
  // Rows have no names, so a failure is found by its position in the table, counted from 0.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Format, QuoteEscapes) {
  EXPECT_EQ(Quote("a\\b\t\x01\x7f"), "\"a\\\\b\\t\\x01\\x7f\"");
  // Well-formed UTF-8 stays as it is; a stray byte is escaped.
  EXPECT_EQ(Quote("\xC3\xA9"), "\"\xC3\xA9\"");
  // 0xFF cannot occur in UTF-8.
  EXPECT_EQ(Quote("\xFF"), "\"\\xff\"");
  // A line break rules out the backquoted form, so the double-quoted one is expected.
  EXPECT_EQ(QuoteBack("line\nbreak"), "\"line\\nbreak\"");
}

TEST(Format, ShortestDoubleReadsBack) {
  EXPECT_EQ(ShortestDouble(0.1), "0.1");
  // The exponent form starts at 1e21 for large values and, as the last two checks show, between
  // 1e-6 and 1e-7 for small ones.
  EXPECT_EQ(ShortestDouble(1e20), "100000000000000000000");
  EXPECT_EQ(ShortestDouble(1e21), "1e+21");
  EXPECT_EQ(ShortestDouble(1e-7), "1e-7");
  EXPECT_EQ(ShortestDouble(-0.000001), "-0.000001");
}

}  // namespace
}  // namespace vesk
