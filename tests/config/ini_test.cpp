// The INI reader: value rules, sections, parent-section lookup, errors, and record mapping.
#include <gtest/gtest.h>

#include <tuple>

#include "vesk/config/ini.h"

namespace vesk::ini {
namespace {

// Operands after << are evaluated only when the expectation fails, so error() is not asked of a
// successful parse.
File MustParse(const std::string& text) {
  Result<File> f = File::Parse(text);
  EXPECT_TRUE(f.ok()) << f.error().message() << "\n" << text;
  return f.value();
}

// A missing section and a missing key both give nullopt. Tests that need to tell them apart call
// GetSection themselves.
std::optional<std::string> ValueOf(const File& f, const std::string& section, const std::string& key) {
  Result<Section> s = f.GetSection(section);
  if (!s.ok()) return std::nullopt;
  return s.value().Value(key);
}

struct ValueCase {
  std::string body;  // lines after "[s]\n"
  std::string want;  // the text of key "k"
};

// Each row isolates one rule. An unquoted value ends at the first # or ;, even without a blank
// before it, while quotes, triple quotes and backquotes protect these characters. A backslash at
// the end of a line joins the next one and drops its leading blanks, but blanks before the
// backslash stay: "first \" and "   second" give "first second". Blanks after the backslash do not
// prevent the joining.
TEST(IniValues, QuotesCommentsAndContinuations) {
  const ValueCase cases[] = {
      {"k = plain\n", "plain"},
      {"k = value # comment\n", "value"},
      {"k = value ; comment\n", "value"},
      {"k = a#b;c\n", "a"},
      {"k = \"quoted # not a comment\"\n", "quoted # not a comment"},
      {"k = 'single ; kept'\n", "single ; kept"},
      {"k = \"  padded  \"\n", "  padded  "},
      {"k = \"a\" # comment\n", "a"},
      {"k = \"a\" ; \"b\"\n", "a"},
      {"k = \"a\" and \"b\"\n", "a\" and \"b"},  // the quotes enclose everything up to the last one
      {"k = 'it's'\n", "it's"},
      {"k = \"\"\n", ""},
      {"k = \"half\n", "\"half"},    // never closed: kept as written
      {"k = \"a\" b\n", "\"a\" b"},  // text after the closing quote: kept as written
      {"k = \"\"\"line1\nline2\"\"\"\n", "line1\nline2"},
      {"k = \"\"\"one # line; not comments\"\"\"\n", "one # line; not comments"},
      {"k = \"\"\"\n  indented\n\"\"\"  # after\n", "\n  indented\n"},
      {"k = `back\nquote \"x\"`\n", "back\nquote \"x\""},
      {"k = `a;b#c`\n", "a;b#c"},
      {"k = first \\\n   second\n", "first second"},
      {"k = a,\\\n    b,\\\n    c\nother = x\n", "a,b,c"},
      {"k = a, \\  \n  b # tail comment\n", "a, b"},
      {"k = x # comment \\\nother = y\n", "x"},  // the backslash is inside the comment
      {"k = last\\", "last"},                    // continuation at the end of the file
      {"k =\n", ""},
      {"k:colon value\n", "colon value"},
      {"   k   =   spaced   \n", "spaced"},
      {"k = a = b\n", "a = b"},
      {"k = a:b\n", "a:b"},
      {"k = 1\nk = 2\n", "2"},  // a repeated key: the later value wins
      {"\r\nk = crlf\r\n", "crlf"},
      {"# whole-line comment\n; another\n  # indented comment\nk = v\n", "v"},
  };
  for (const auto& c : cases) {
    // Every body follows the same header, so each case is a complete file with a single section.
    File f = MustParse("[s]\n" + c.body);
    EXPECT_EQ(ValueOf(f, "s", "k"), c.want) << c.body;
  }
}

// Only a line that ends in a backslash continues. " b" does not, so the next line is a key again
// and not part of the list.
TEST(IniValues, ContinuationDoesNotSwallowTheNextKeyWhenEnded) {
  File f = MustParse("[s]\nk = a,\\\n b\nnext = c\n");
  EXPECT_EQ(ValueOf(f, "s", "k"), "a,b");
  EXPECT_EQ(ValueOf(f, "s", "next"), "c");
}

// The three bytes are the UTF-8 byte order mark some editors put first. Left in place, they would
// stand before the "[" of the header.
TEST(IniValues, ByteOrderMarkIsSkipped) {
  File f = MustParse("\xEF\xBB\xBF[global]\nuser = u\n");
  EXPECT_EQ(ValueOf(f, "global", "user"), "u");
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(IniErrors, NameTheLineAndTheFault) {
  const ErrorCase cases[] = {
      {"[global\nk = v\n", "line 1: section header \"[global\" has no closing \"]\""},
      {"[global]\n[ ]\n", "line 2: empty section name"},
      {"[s]\nk v\n", "line 2: key line \"k v\" has no \"=\""},
      {"[s]\n = v\n", "line 2: key line \"= v\" has no key name"},
      {"[s]\n\nk = \"\"\"open\nmore\n", "line 3: value of key \"k\" opened with \"\"\" is never closed"},
      {"[s]\nk = `open\n", "line 2: value of key \"k\" opened with ` is never closed"},
      {"[s]\nk = \"\"\"a\"\"\" tail\n", "line 2: unexpected text \"tail\" after the closing \"\"\" of key \"k\""},
      {"[s]\nk = `a\nb\nc` tail\n", "line 4: unexpected text \"tail\" after the closing ` of key \"k\""},
      {"[a] trailing\n", "line 1: section header \"[a] trailing\" has no closing \"]\""},
  };
  for (const auto& c : cases) {
    Result<File> f = File::Parse(c.text);
    EXPECT_FALSE(f.ok()) << c.text;
    EXPECT_EQ(f.error().message(), c.error) << c.text;
  }
}

// The message has the form of a failed system call: operation, path, then the system's text for
// the error.
TEST(IniFile, LoadReportsAMissingFile) {
  Result<File> f = File::Load("/nonexistent/vesk.conf");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "open /nonexistent/vesk.conf: No such file or directory");
}

// Keys before any header go to DEFAULT, which is listed first although its own header comes late;
// the others keep the order of first appearance. A header's name runs to the last "]" before a
// comment, so "[/data/[x]]" names "/data/[x]", while the "[x]" in the note after ";" plays no
// part.
TEST(IniSections, FileOrderDefaultFirstAndMerging) {
  File f = MustParse(
      "top = ignored\n"
      "[global]\nuser = u\n"
      "[/data/b]\ncontainer = b\n"
      "[/data/a] ; note [x]\ncontainer = a\n"
      "[DEFAULT]\nmore = 1\n"
      "[/data/b]\nmode = archive\n"
      "[/data/[x]]\ncontainer = x\n");
  // "/data/b" has two headers but appears once, at the place of the first.
  EXPECT_EQ(f.SectionNames(), (std::vector<std::string>{"DEFAULT", "global", "/data/b", "/data/a", "/data/[x]"}));
  EXPECT_EQ(ValueOf(f, "DEFAULT", "top"), "ignored");
  EXPECT_EQ(ValueOf(f, "DEFAULT", "more"), "1");
  EXPECT_EQ(ValueOf(f, "/data/b", "container"), "b");  // a repeated header merges its keys
  EXPECT_EQ(ValueOf(f, "/data/b", "mode"), "archive");
  EXPECT_EQ(ValueOf(f, "/data/a", "container"), "a");
  EXPECT_EQ(ValueOf(f, "/data/[x]", "container"), "x");
}

TEST(IniSections, LookupIsCaseSensitive) {
  File f = MustParse("[global]\nuser = u\n");
  Result<Section> s = f.GetSection("Global");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "section \"Global\" does not exist");
  EXPECT_TRUE(f.GetSection("global").ok());
  EXPECT_EQ(ValueOf(f, "global", "User"), std::nullopt);  // keys are case-sensitive too
}

// A key missing from a section is looked up under the name cut at its last dot, again and again
// until a section has it or no dot is left. For container in "/data/backup.old.x" the section
// itself and "/data/backup.old" have nothing, and "/data/backup" gives c1.
TEST(IniSections, MissingKeysComeFromParentSections) {
  File f = MustParse(
      "top = t\n"
      "[global]\ncontainer = g\n"
      "[/data/backup]\ncontainer = c1\nmode = archive\n"
      "[/data/backup.old]\nmode = sync\n"
      "[/data/backup.old.x]\n"
      "[/a]\nkey = from-a\n"
      "[/a.b.c]\n"
      "[/data/other.old]\n"
      "[global.sub]\n");
  struct Case {
    std::string section, key;
    std::optional<std::string> want;
  } cases[] = {
      {"/data/backup.old", "container", "c1"},
      {"/data/backup.old", "mode", "sync"},    // its own value wins
      {"/data/backup.old.x", "mode", "sync"},  // the nearest parent first
      {"/data/backup.old.x", "container", "c1"},
      {"/a.b.c", "key", "from-a"},                     // "/a.b" does not exist: go on to "/a"
      {"/data/other.old", "container", std::nullopt},  // no parent section, no global
      {"/data/backup", "top", std::nullopt},           // DEFAULT is not inherited
      {"global.sub", "container", "g"},                // the rule is by name only
  };
  for (const auto& c : cases) {
    Result<Section> s = f.GetSection(c.section);
    ASSERT_TRUE(s.ok()) << c.section;
    EXPECT_EQ(s.value().Value(c.key), c.want) << c.section << " " << c.key;
    // HasKey must agree with Value for inherited keys too, not just for those written in the
    // section itself.
    EXPECT_EQ(s.value().HasKey(c.key), c.want.has_value()) << c.section << " " << c.key;
  }
}

// The words are a fixed list, not a comparison that ignores case: "y" and "T" are in it, "Y" and
// "TrUe" are not. Blanks are not trimmed here either, as "yes " shows.
TEST(IniParsers, Booleans) {
  for (const char* w : {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"})
    EXPECT_EQ(ParseBool(w), true) << w;
  for (const char* w : {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"})
    EXPECT_EQ(ParseBool(w), false) << w;
  for (const char* w : {"", "Y", "N", "TrUe", "2", "enabled", "yes ", "oN"}) EXPECT_EQ(ParseBool(w), std::nullopt) << w;
}

// Text with a unit is read as a duration and becomes nanoseconds: 1h30m is 5400 seconds, so
// 5400000000000. A plain number stays as it is. The unsigned reading refuses any sign, even "+7",
// but reaches further up. For durations the signed 64-bit range is the limit of both: 2562047h is
// 9223369200000000000, and one hour more passes 9223372036854775807.
TEST(IniParsers, IntegersWithTheDurationRule) {
  struct Case {
    std::string text;
    std::optional<int64_t> as_int;
    std::optional<uint64_t> as_uint;
  } cases[] = {
      {"2s", 2000000000, 2000000000},
      {"1h30m", 5400000000000, 5400000000000},
      {"1.5h", 5400000000000, 5400000000000},
      {"300ms", 300000000, 300000000},
      {"10us", 10000, 10000},
      {"10\xC2\xB5s", 10000, 10000},
      {"5ns", 5, 5},
      {"1000", 1000, 1000},
      {"010", 10, 10},  // decimal, not octal
      {"0", 0, 0},
      {"-5", -5, std::nullopt},
      {"+7", 7, std::nullopt},
      {"-2s", std::nullopt, std::nullopt},  // a duration must be positive
      {"two", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"5S", std::nullopt, std::nullopt},  // units are lower case
      {"1h 30m", std::nullopt, std::nullopt},
      {"100MB", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ULL},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"2562047h", 9223369200000000000, 9223369200000000000ULL},
      {"2562048h", std::nullopt, std::nullopt},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIntField(c.text), c.as_int) << '"' << c.text << '"';
    EXPECT_EQ(ParseUintField(c.text), c.as_uint) << '"' << c.text << '"';
  }
}

// A comma separates and blanks around an item are dropped. A backslash before a comma makes it
// part of the item; before another character it is an ordinary character. Empty text gives an
// empty list, not a list with one empty item, but an empty place between two commas is kept.
TEST(IniParsers, Lists) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"single", {"single"}},
      {"*.txt, *.log ,  *.csv", {"*.txt", "*.log", "*.csv"}},
      {"a\\,b, c", {"a,b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"x\\y", {"x\\y"}},
      {"owner:alice, project:x:y", {"owner:alice", "project:x:y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseList(c.text), c.want) << c.text;
}

// Names are turned into lower case, and in "ABc" an underscore goes before the second capital.
TEST(IniMapping, KeyNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Segment_size", "segment_size"},
      {"Use_slo", "use_slo"},
      {"Segment_container_prefix", "segment_container_prefix"},
      {"Name", "name"},
      {"Fullpath", "fullpath"},
      {"ABc", "a_bc"},
      {"lower", "lower"},
  };
  for (const auto& [field, key] : cases) EXPECT_EQ(KeyName(field), key);
}

// The defaults differ from the values in the test files, so a field that was left alone can be
// told from one that was filled. The test cases fill this type by position, so a change in the
// order of the fields has to be repeated there.
struct Rec {
  std::string Text = "default";
  bool Flag = true;
  int64_t Count = 4;
  uint64_t Size = 7;
  std::vector<std::string> Items = {"keep"};
  // A kind of field the mapping cannot fill; RecFields enters it as Unsupported.
  std::vector<int> Other;
};

// Ties each field name to the member it fills. The file uses the name in the form KeyName gives
// it, so "Text" is the key "text". The list is static, so the returned reference stays valid after
// the call.
const std::vector<Field<Rec>>& RecFields() {
  static const std::vector<Field<Rec>> fields = {
      {"Text", &Rec::Text}, {"Flag", &Rec::Flag},   {"Count", &Rec::Count},
      {"Size", &Rec::Size}, {"Items", &Rec::Items}, {"Other", Unsupported{"[]int"}},
  };
  return fields;
}

// A value that does not read as its type is no error: MapTo succeeds and the member keeps its
// default. For "size = -1" that is 7, as an unsigned field takes no sign. Keys without a field,
// such as "unknown", are passed over.
TEST(IniMapping, FillsFieldsAndKeepsDefaultsOnBadValues) {
  File f = MustParse(
      "[good]\ntext = hello\nflag = off\ncount = 2s\nsize = 12\nitems = a, b\nunknown = x\n"
      "[bad]\nflag = maybe\ncount = two\nsize = -1\n"
      "[good.child]\ncount = 3\n");
  struct Case {
    std::string section;
    Rec want;
  } cases[] = {
      {"good", {"hello", false, 2000000000, 12, {"a", "b"}, {}}},
      {"bad", {"default", true, 4, 7, {"keep"}, {}}},
      {"good.child", {"hello", false, 3, 12, {"a", "b"}, {}}},  // the rest from [good]
  };
  for (const auto& c : cases) {
    // A new record for each case, because fields that are not set keep what they held before.
    Rec got;
    EXPECT_TRUE(MapTo(f.GetSection(c.section).value(), got, RecFields()).ok()) << c.section;
    // std::tie compares the members by reference, so Rec needs no comparison operator of its own.
    EXPECT_EQ(std::tie(got.Text, got.Flag, got.Count, got.Size, got.Items),
              std::tie(c.want.Text, c.want.Flag, c.want.Count, c.want.Size, c.want.Items))
        << c.section;
  }
}

// The error does not stop the mapping: "text" stands after "other" in the file and is still
// filled.
TEST(IniMapping, UnsupportedFieldKindIsAnErrorOnlyWhenItsKeyIsPresent) {
  File f = MustParse("[with]\nother = 1\ntext = still mapped\n[without]\ntext = t\n");
  Rec with;
  Error err = MapTo(f.GetSection("with").value(), with, RecFields());
  ASSERT_FALSE(err.ok());
  // Names the key as the file writes it, followed by the type text given to Unsupported.
  EXPECT_EQ(err.message(), "other: unsupported field type []int");
  EXPECT_EQ(with.Text, "still mapped");
  Rec without;
  EXPECT_TRUE(MapTo(f.GetSection("without").value(), without, RecFields()).ok());
}

}  // namespace
}  // namespace vesk::ini
