#include "vesk/platform/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::platform {
namespace {

struct GlobCase {
  const char* pattern;
  const char* name;
  bool match;
  bool bad;
};

TEST(GlobMatch, Table) {
  const GlobCase cases[] = {
      {"*.txt", "a.txt", true, false},
      {"*.txt", "sub/a.txt", false, false},  // '*' never crosses the separator
      {"*/a.txt", "sub/a.txt", true, false},
      {"*", "", true, false},
      {"a?c", "abc", true, false},
      {"a?c", "a/c", false, false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true, false},  // '?' is one character, not one byte
      {"[a-c]x", "bx", true, false},
      {"[a-c]x", "dx", false, false},
      {"[^a-c]x", "dx", true, false},
      {"[!a-c]x", "ax", false, false},
      {"\\*x", "*x", true, false},
      {"\\*x", "ax", false, false},
      {"*abc*", "xxabcyy", true, false},
      {"app*", "app.log", true, false},
      {"*.log", "app.log.1", false, false},
      {"[a", "a", false, true},
      {"[a", "b", false, true},
      {"x\\", "x", false, true},
      {"[z-a]", "b", false, true},
      {"[]a]", "a", false, true},
      {"ab[", "zz", false, true},  // a bad tail is reported even when the head already fails
      // Found by fuzzing: a byte that opens a multi-byte sequence without its continuation bytes
      // is one character of its own; it does not swallow the separator or escapes after it.
      {"a?/c", "a\xC3/c", true, false},
      {"a?c", "a\xC3/c", false, false},
      {"*", "\xF0/ab", false, false},
      {"\\[\xFB+\\\\+", "[\xFB+\\+", true, false},
  };
  for (const auto& c : cases) {
    auto r = GlobMatch(c.pattern, c.name);
    EXPECT_EQ(!r.ok(), c.bad) << c.pattern << " / " << c.name;
    if (c.bad) {
      EXPECT_EQ(r.error().message(), "syntax error in pattern");
    } else {
      EXPECT_EQ(r.value(), c.match) << c.pattern << " / " << c.name;
    }
  }
}

// Found by fuzzing: a pattern of many stars tried every place each star could start at, a
// number of tries that grows with the power of the stars (a name of a few hundred characters
// never finished). Each pair of positions is now tried once.
TEST(GlobMatch, ManyStarsAgainstALongName) {
  std::string stars, across;
  for (int i = 0; i < 20; ++i) {
    stars += "*a";
    across += "**a";
  }
  const std::string a(300, 'a');
  std::string folders;
  for (int i = 0; i < 150; ++i) folders += "a/";
  struct Case {
    std::string pattern, name;
    bool path, match;
  } cases[] = {
      {stars + "*b", a, false, false},
      {stars + "*b", a + "b", false, true},
      {stars + "*b", a + "/b", false, false},  // a star never crosses the separator
      {across + "**b", folders + "a", true, false},
      {across + "**b", folders + "b", true, true},
      {across + "*b", folders + "b", true, false},  // the last star alone does not cross
  };
  for (const auto& c : cases) {
    auto r = c.path ? GlobMatchPath(c.pattern, c.name) : GlobMatch(c.pattern, c.name);
    ASSERT_TRUE(r.ok()) << c.pattern;
    EXPECT_EQ(r.value(), c.match) << c.pattern << " / " << c.name;
  }
}

}  // namespace
}  // namespace vesk::platform
