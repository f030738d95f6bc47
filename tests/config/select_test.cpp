// The pattern rule of file_patterns and exclude_patterns, one pattern against one path.
#include "vesk/config/select.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(PatternMatches, BaseNameWithoutSlashPathWithSlash) {
  const MatchCase cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "sub/deep/a.txt", true},  // base name
      {"sub*", "sub/a.txt", false},       // the folder's name is not the base name
      {"sub/*.txt", "sub/a.txt", true},
      {"sub/*.txt", "a.txt", false},
      {"sub/*.txt", "x/sub/a.txt", false},  // anchored at the folder
      {"sub/*.txt", "sub/deep/a.txt", false},
      {"tmp/**", "tmp/a", true},
      {"tmp/**", "tmp/x/y/z", true},
      {"tmp/**", "tmpx/a", false},
      {"**/cache/*", "cache/a", true},
      {"**/cache/*", "x/y/cache/a", true},
      {"**/cache/*", "x/cache/y/a", false},
      {"a/**/b.txt", "a/b.txt", true},
      {"a/**/b.txt", "a/x/y/b.txt", true},
      {".*.swp", "sub/.a.txt.swp", true},
      {"?.txt", "sub/a.txt", true},
      {"[ab].txt", "sub/c.txt", false},
  };
  for (const auto& c : cases) {
    Result<bool> m = PatternMatches(c.pattern, c.path);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ(m.value(), c.matches) << c.pattern << " against " << c.path;
  }
  // An unclosed bracket is an error, not a mismatch, even in a later component.
  EXPECT_FALSE(PatternMatches("[a", "a").ok());
  EXPECT_FALSE(PatternMatches("x/[a", "x/a").ok());
}

TEST(ExcludedBy, FirstMatchingEntryMalformedOnesExcludeNothing) {
  Folder folder;
  folder.Exclude_patterns = {"[bad", "*.part", "tmp/**"};
  const std::string* by = ExcludedBy(folder, "tmp/a.part");
  ASSERT_NE(by, nullptr);
  EXPECT_EQ(*by, "*.part");
  by = ExcludedBy(folder, "tmp/a.bin");
  ASSERT_NE(by, nullptr);
  EXPECT_EQ(*by, "tmp/**");
  // The path equals the malformed entry's text, yet no literal comparison replaces the failed
  // pattern.
  EXPECT_EQ(ExcludedBy(folder, "[bad"), nullptr);
  EXPECT_EQ(ExcludedBy(Folder{}, "a.part"), nullptr);
}

}  // namespace
}  // namespace vesk
