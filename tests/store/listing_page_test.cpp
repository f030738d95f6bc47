// A listing page reads the same whichever reader takes it: the plain reader takes the pages
// written the way the cluster writes them, the JSON document reads the rest, and both give the
// same entries or the same error for every page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/store/connection.h"
#include "vesk/store/listing_page.h"

namespace vesk {
namespace {

// The defaults are what an entry reads as when its page gives only a name. Content type and
// large-object etag are not parameters; the cases that need them set them afterwards.
ObjectEntry Object(std::string name, int64_t bytes = 0, std::string hash = "", int64_t modified = 0) {
  ObjectEntry e;
  e.name = std::move(name);
  e.bytes = bytes;
  e.hash = std::move(hash);
  e.last_modified = modified;
  return e;
}

// The subdir text becomes the name, and the other fields keep their defaults even if the page has
// members such as "bytes" beside it.
ObjectEntry Subdir(std::string name) {
  ObjectEntry e;
  e.name = std::move(name);
  e.pseudo_dir = true;
  return e;
}

// The time in the name, read as UTC, in seconds since 1970.
constexpr int64_t k20240102T030405 = 1704164645;

// Each body goes through three functions: the plain reader, the document reader and
// ParseListingPage, whose result must match the document reader's. The plain reader may decline a
// page, and does so both for valid but unusual ones, such as those with escapes, and for broken
// ones. It reports no error of its own, so the message for a bad page comes from the document
// reader.
TEST(ListingPage, PlainAndDocumentReadersAgreeOnOddPages) {
  struct Case {
    const char* what;
    std::string body;
    // False does not mean that the page is bad: a byte order mark, a nested member or "-0" is
    // declined here and still reads. The reverse holds without exception in the table: no page
    // that fails to read is taken by the plain reader.
    bool plain;                        // the plain reader takes the page
    bool ok;                           // the page reads
    std::vector<ObjectEntry> entries;  // when it reads
  };
  // The page gives the time with ".123456"; the fraction is dropped, as entries hold whole
  // seconds.
  ObjectEntry full = Object("a/b.txt", 31, "0123456789abcdef0123456789abcdef", k20240102T030405);
  full.content_type = "text/plain";
  // The page carries this etag inside an extra pair of quotes, "\"abc\"", and the entry holds it
  // without them.
  ObjectEntry slo = Object("big", 5, "x");
  slo.slo_etag = "abc";
  // Serves as a name beside an empty hash and an empty time, both of which must read as if they
  // were missing.
  const std::string d41 = "d41d8cd98f00b204e9800998ecf8427e";
  // Some results are easy to break. Times are cut, not rounded: half a second before 1970 gives
  // -1, not 0. A day past the month's end rolls over, so 2023-02-31 becomes 3 March, 1677801600.
  // Null is accepted for hash, time and content type, but not for name, size or subdir. When a
  // member comes twice, only the last value is checked, so "bytes":"x" followed by "bytes":2 gives
  // 2. Sizes end at 9223372036854775807, the largest int64_t; one more is an error, not a wrapped
  // value.
  const Case cases[] = {
      {"as the cluster writes it",
       R"([{"hash": "0123456789abcdef0123456789abcdef", "last_modified": "2024-01-02T03:04:05.123456", )"
       R"("bytes": 31, "name": "a/b.txt", "content_type": "text/plain"}, {"subdir": "dir/"}])",
       true,
       true,
       {full, Subdir("dir/")}},
      {"empty array", "[]", true, true, {}},
      {"white space everywhere", " \n[ {\t\"name\" : \"a\" ,\r\"bytes\":0 } ]\r\n", true, true, {Object("a")}},
      {"UTF-8 names",
       "[{\"name\":\"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80\",\"bytes\":1}]",
       true,
       true,
       {Object("caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80", 1)}},
      {"DEL in a name", "[{\"name\":\"a\x7f\"}]", true, true, {Object("a\x7f")}},
      {"escapes", R"([{"name":"a\"b\\c\u00e9\n\/"}])", false, true, {Object("a\"b\\c\xc3\xa9\n/")}},
      {"escaped key", R"([{"na\u006de":"a","bytes":2}])", false, true, {Object("a", 2)}},
      {"quoted large-object etag", R"([{"name":"big","bytes":5,"hash":"x","slo_etag":"\"abc\""}])", false, true, {slo}},
      {"missing members", R"([{"name":"a"}])", true, true, {Object("a")}},
      {"null members",
       R"([{"name":"a","hash":null,"bytes":1,"last_modified":null,"content_type":null}])",
       true,
       true,
       {Object("a", 1)}},
      {"members of any type beside",
       R"([{"name":"a","x":true,"y":null,"z":7,"w":"t","bytes":3}])",
       true,
       true,
       {Object("a", 3)}},
      {"nested members beside", R"([{"name":"a","x":{"y":[1,2.5,-3]}}])", false, true, {Object("a")}},
      {"a member twice: the last counts", R"([{"name":"a","bytes":"x","bytes":2}])", false, true, {Object("a", 2)}},
      {"subdir beside members of other types",
       R"([{"subdir":"d/","bytes":"x","name":null}])",
       true,
       true,
       {Subdir("d/")}},
      {"largest size", R"([{"name":"a","bytes":9223372036854775807}])", true, true, {Object("a", 9223372036854775807)}},
      {"minus zero", R"([{"name":"a","bytes":-0}])", false, true, {Object("a")}},
      {"byte order mark", "\xef\xbb\xbf[{\"name\":\"a\"}]", false, true, {Object("a")}},
      {"short time fields",
       R"([{"name":"a","last_modified":"2024-1-2T3:4:5"}])",
       true,
       true,
       {Object("a", 0, "", k20240102T030405)}},
      {"day past the month's end",
       R"([{"name":"a","last_modified":"2023-02-31T00:00:00"}])",
       true,
       true,
       {Object("a", 0, "", 1677801600)}},
      {"before 1970",
       R"([{"name":"a","last_modified":"1969-12-31T23:59:59.5"}])",
       true,
       true,
       {Object("a", 0, "", -1)}},
      {"empty hash and time",
       "[{\"name\":\"" + d41 + "\",\"hash\":\"\",\"last_modified\":\"\"}]",
       true,
       true,
       {Object(d41)}},
      // Errors.
      {"size beyond 63 bits", R"([{"name":"a","bytes":9223372036854775808}])", false, false, {}},
      {"negative size", R"([{"name":"a","bytes":-1}])", false, false, {}},
      {"fractional size", R"([{"name":"a","bytes":1.0}])", false, false, {}},
      {"size with an exponent", R"([{"name":"a","bytes":1e3}])", false, false, {}},
      {"size with a leading zero", R"([{"name":"a","bytes":01}])", false, false, {}},
      {"size as text", R"([{"name":"a","bytes":"12"}])", false, false, {}},
      {"size null", R"([{"name":"a","bytes":null}])", false, false, {}},
      {"size true", R"([{"name":"a","bytes":true}])", false, false, {}},
      {"name null", R"([{"name":null,"bytes":1}])", false, false, {}},
      {"name empty", R"([{"name":""}])", false, false, {}},
      {"name missing", R"([{"bytes":1}])", false, false, {}},
      {"empty object", R"([{}])", false, false, {}},
      {"name a number", R"([{"name":5}])", false, false, {}},
      {"hash a number", R"([{"name":"a","hash":5}])", false, false, {}},
      {"subdir null", R"([{"subdir":null,"name":"a"}])", false, false, {}},
      {"time with a zone", R"([{"name":"a","last_modified":"2024-01-02T03:04:05Z"}])", false, false, {}},
      {"time not a time", R"([{"name":"a","last_modified":"yesterday"}])", false, false, {}},
      {"invalid UTF-8", "[{\"name\":\"a\xc3\x28\"}]", false, false, {}},
      {"overlong UTF-8", "[{\"name\":\"a\xc0\xaf\"}]", false, false, {}},
      {"UTF-8 surrogate", "[{\"name\":\"a\xed\xa0\x80\"}]", false, false, {}},
      {"UTF-8 beyond U+10FFFF", "[{\"name\":\"a\xf4\x90\x80\x80\"}]", false, false, {}},
      {"cut UTF-8", "[{\"name\":\"a\xe6\x97\"}]", false, false, {}},
      {"control character", "[{\"name\":\"a\tb\"}]", false, false, {}},
      {"NUL", std::string("[{\"name\":\"a\0b\"}]", 16), false, false, {}},
      {"truncated in a text", R"([{"name":"ab)", false, false, {}},
      {"truncated after a size", R"([{"name":"a","bytes":1)", false, false, {}},
      {"truncated after an entry", R"([{"name":"a"},)", false, false, {}},
      {"truncated array", R"([{"name":"a"})", false, false, {}},
      {"trailing comma", R"([{"name":"a"},])", false, false, {}},
      {"text after the array", R"([{"name":"a"}] x)", false, false, {}},
      {"not an array", R"({"name":"a"})", false, false, {}},
      {"not an object", "[1]", false, false, {}},
      {"only white space", " \n", false, false, {}},
      {"misspelt literal", R"([{"name":"a","x":nul}])", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three stale entries are more than any page here holds, so the reader has to shrink the
    // vector as well as overwrite it. A page that gives only a name must also clear the old size
    // 9, hash "h" and time 7.
    std::vector<ObjectEntry> plain(3, Object("left over", 9, "h", 7));  // elements are reused
    const bool taken = ReadPlainListingPage(c.body, &plain);
    // Checked in both directions: a plain reader that learns to take more pages fails here until
    // the table says so.
    EXPECT_EQ(taken, c.plain);
    const Result<std::vector<ObjectEntry>> document = ParseListingDocument(c.body);
    const Result<std::vector<ObjectEntry>> page = ParseListingPage(c.body);
    // Must stop the test on a mismatch, because the lines below read either the error or the value
    // depending on c.ok.
    ASSERT_EQ(document.ok(), c.ok) << (document.ok() ? "" : document.error().message());
    ASSERT_EQ(page.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(page.error().IsInvalidInput());
      // The same text from both, so an error does not reveal which reader saw the page first.
      EXPECT_EQ(page.error().message(), document.error().message());
      continue;
    }
    EXPECT_EQ(document.value(), c.entries);
    EXPECT_EQ(page.value(), c.entries);
    // What the vector holds after a declined page is left open; a caller may use it only when the
    // reader returned true.
    if (taken) {
      EXPECT_EQ(plain, c.entries);
    }
  }
}

}  // namespace
}  // namespace vesk
