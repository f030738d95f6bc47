// The shared text helpers: case, trimming, hex, UTF-8, percent-encoding, header lookup.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "vesk/base/strings.h"

namespace vesk {
namespace {

TEST(Strings, CaseTrimAndHex) {
  EXPECT_EQ(AsciiLower("X-Object-Meta-ÄB"), "x-object-meta-Äb");
  EXPECT_TRUE(EqualsIgnoreCase("ETag", "etag"));
  EXPECT_FALSE(EqualsIgnoreCase("ETag", "etags"));
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t\n"), "");
  EXPECT_EQ(TrimSpace("\v\f x \f\v"), "x");  // every ASCII blank, as the INI reader and the prompt trim
  EXPECT_EQ(TrimLeftSpace(" \tx y \n"), "x y \n");
  EXPECT_EQ(TrimRightSpace(" \tx y \n"), " \tx y");
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(HexEncode("\xab", true), "AB");
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

TEST(Strings, UnquoteEtag) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"D41D8CD98F00B204E9800998ECF8427E\"", "D41D8CD98F00B204E9800998ECF8427E"},  // the case stays
      {"d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e"},
      {"\"\"", ""},
      {"\"", "\""},                // a lone quote is not a pair
      {"\"abc", "\"abc"},          // nor an unclosed one
      {"W/\"abc\"", "W/\"abc\""},  // a weak tag keeps its form
  };
  for (const auto& [etag, want] : cases) EXPECT_EQ(UnquoteEtag(etag), want) << etag;
}

TEST(Strings, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xc3\xa4", true},           // ä
      {"\xe2\x82\xac", true},       // €
      {"\xf0\x9f\x98\x80", true},   // an emoji
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate half
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // cut short
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << HexEncode(c.text);
}

TEST(Strings, PercentEncodingRules) {
  EXPECT_EQ(PercentEncode("a b/c?d&e=f#g%h+i"), "a%20b%2Fc%3Fd%26e%3Df%23g%25h%2Bi");
  EXPECT_EQ(PercentEncode("ü~._-"), "%C3%BC~._-");
  EXPECT_EQ(PercentEncode(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(PathEscape("dir/a b?#%.txt"), "dir/a%20b%3F%23%25.txt");
  EXPECT_EQ(PathEscape("x:@!$&'()*+,;="), "x:@!$&'()*+,;=");
  // Form style: a blank is "+", a literal plus is escaped.
  EXPECT_EQ(QueryEscape("1.0 beta+1/x"), "1.0+beta%2B1%2Fx");
  EXPECT_EQ(QueryEscape("linux-amd64"), "linux-amd64");
}

TEST(Strings, HeaderLookupIgnoresCase) {
  std::map<std::string, std::string> plain{{"Content-Type", "text/plain"}, {"etag", "abc"}};
  EXPECT_EQ(HeaderValue(plain, "content-type"), "text/plain");
  EXPECT_EQ(HeaderValue(plain, "ETag"), "abc");
  EXPECT_EQ(HeaderValue(plain, "X-Missing"), "");
}

}  // namespace
}  // namespace vesk
