// Container listings, JSON and plain text: a page either reads whole or is an error (never a
// crash or half an entry); names joined back give the page; a page written from entries
// reads back as those entries. The plain reader and the JSON document read every page alike:
// a page the plain reader takes holds the entries the document finds in it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "vesk/store/connection.h"
#include "vesk/store/listing_page.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // A page that reads holds an entry for every item: a named object of a usable size or a
  // folder.
  Result<std::vector<ObjectEntry>> page = ParseListingPage(text);
  if (page.ok()) {
    for (const ObjectEntry& e : page.value()) FUZZ_CHECK(e.pseudo_dir || (!e.name.empty() && e.bytes >= 0));
    if (!text.empty()) FUZZ_CHECK(page.value().size() == nlohmann::json::parse(text).size());
  }

  // The plain reader takes a page only to read what the document reads; the page reads as the
  // document, the same entries or the same error, whichever reader took it.
  Result<std::vector<ObjectEntry>> document = ParseListingDocument(text);
  std::vector<ObjectEntry> plain(2);  // elements left from an earlier page are reused
  plain[0].name = "left over";
  plain[1].hash = "h";
  if (ReadPlainListingPage(text, &plain)) FUZZ_CHECK(document.ok() && document.value() == plain);
  FUZZ_CHECK(page.ok() == document.ok());
  if (page.ok())
    FUZZ_CHECK(page.value() == document.value());
  else
    FUZZ_CHECK(page.error().message() == document.error().message());

  // Plain text: one name per line; the lines joined again give the page (a last line end aside).
  std::vector<std::string> names = ParseNameListingPage(text);
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? "\n" : "") + names[i];
  std::string_view body = text;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  FUZZ_CHECK(joined == body);

  FuzzedDataProvider in(data, size);
  // Members of any JSON type: the page reads or is an error, never an exception.
  nlohmann::json hostile = nlohmann::json::array();
  hostile.push_back(nlohmann::json::object());
  for (const char* member : {"name", "bytes", "hash", "content_type", "last_modified", "slo_etag", "subdir"}) {
    if (!in.ConsumeBool()) continue;
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        hostile[0][member] = nullptr;
        break;
      case 1:
        hostile[0][member] = in.ConsumeRandomLengthString(8);
        break;
      case 2:
        hostile[0][member] = in.ConsumeIntegral<int64_t>();
        break;
      case 3:
        hostile[0][member] = in.ConsumeIntegral<uint64_t>();
        break;
      case 4:
        hostile[0][member] = in.ConsumeFloatingPoint<double>();
        break;
      case 5:
        hostile[0][member] = in.ConsumeBool();
        break;
      default:
        hostile[0][member] = nlohmann::json::array({1, "x"});
        break;
    }
  }
  Result<std::vector<ObjectEntry>> typed =
      ParseListingPage(hostile.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (typed.ok()) FUZZ_CHECK(typed.value().size() == 1);

  // A page written from entries reads back as those entries.
  nlohmann::json doc = nlohmann::json::array();
  std::vector<ObjectEntry> want;
  size_t count = in.ConsumeIntegralInRange<size_t>(0, 5);
  for (size_t i = 0; i < count; ++i) {
    ObjectEntry e;
    if (in.ConsumeBool()) {
      e.name = in.ConsumeRandomLengthString(30);
      e.pseudo_dir = true;
      doc.push_back({{"subdir", e.name}});
    } else {
      e.name = "n" + in.ConsumeRandomLengthString(30);  // an object always has a name
      e.content_type = in.ConsumeRandomLengthString(20);
      e.bytes = in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
      e.hash = in.ConsumeRandomLengthString(32);
      e.last_modified = in.ConsumeIntegralInRange<int64_t>(0, 253402300799);  // up to year 9999
      time_t t = static_cast<time_t>(e.last_modified);
      struct tm tm {};
      gmtime_r(&t, &tm);
      char when[64];
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
      doc.push_back({{"name", e.name},
                     {"content_type", e.content_type},
                     {"bytes", e.bytes},
                     {"hash", e.hash},
                     {"last_modified", std::string(when) + ".123450"}});
    }
    want.push_back(e);
  }
  std::string written = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Result<std::vector<ObjectEntry>> again = ParseListingPage(written);
  FUZZ_CHECK(again.ok());
  // Written without escapes, the page is the plain reader's and reads the same through it.
  std::vector<ObjectEntry> plain_written;
  FUZZ_CHECK(ReadPlainListingPage(written, &plain_written) == (written.find('\\') == std::string::npos));
  if (written.find('\\') == std::string::npos) FUZZ_CHECK(plain_written == again.value());
  FUZZ_CHECK(again.value().size() == want.size());
  nlohmann::json reread = nlohmann::json::parse(written);
  for (size_t i = 0; i < want.size(); ++i) {
    const ObjectEntry& got = again.value()[i];
    // Names pass through the JSON text (invalid UTF-8 replaced), so compare with what was written.
    std::string name =
        want[i].pseudo_dir ? reread[i]["subdir"].get<std::string>() : reread[i]["name"].get<std::string>();
    FUZZ_CHECK(got.name == name && got.pseudo_dir == want[i].pseudo_dir);
    if (!want[i].pseudo_dir) {
      FUZZ_CHECK(got.bytes == want[i].bytes);
      FUZZ_CHECK(got.last_modified == want[i].last_modified);
    }
  }
  return 0;
}
