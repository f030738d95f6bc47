// The INI reader and its value readers: any text either parses or is refused with an error;
// a parsed file's sections are all reachable; values written plainly read back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "vesk/config/ini.h"

using namespace vesk;

namespace {

// Text the reader takes as it is: no blanks at the ends, no comment, quote or continuation.
std::string PlainValue(FuzzedDataProvider& in) {
  std::string v = in.ConsumeRandomLengthString(40);
  std::string out;
  for (char c : v)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
        c == '_' || c == '-' || c == ':' || c == ' ')
      out.push_back(c);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  Result<ini::File> file = ini::File::Parse(text);
  if (file.ok()) {
    std::vector<std::string> names = file.value().SectionNames();
    FUZZ_CHECK(!names.empty() && names.front() == ini::kDefaultSection);
    FUZZ_CHECK(std::set<std::string>(names.begin(), names.end()).size() == names.size());
    for (const std::string& name : names) {
      Result<ini::Section> section = file.value().GetSection(name);
      FUZZ_CHECK(section.ok());
      FUZZ_CHECK(section.value().name() == name);
      for (const char* key : {"container", "file_patterns", "metadata", "anchor", "segment_size"}) {
        FUZZ_CHECK(section.value().HasKey(key) == section.value().Value(key).has_value());
      }
    }
  } else {
    FUZZ_CHECK(!file.error().message().empty());
  }

  // Value readers on the whole text.
  if (auto v = ini::ParseDecimalUint(text)) FUZZ_CHECK(ini::ParseDecimalUint(std::to_string(*v)) == v);
  if (auto v = ini::ParseDecimalInt(text)) FUZZ_CHECK(ini::ParseDecimalInt(std::to_string(*v)) == v);
  if (auto v = ini::ParseDurationNs(text)) FUZZ_CHECK(ini::ParseDurationNs(std::to_string(*v) + "ns") == v);
  for (const std::string& item : ini::ParseList(text)) {
    FUZZ_CHECK(item.empty() || (item.front() != ' ' && item.back() != ' '));
  }

  // Round trip: a document written from plain keys and values reads back the same.
  FuzzedDataProvider in(data, size);
  std::string section = "folder" + std::to_string(in.ConsumeIntegral<uint8_t>());
  std::string value = PlainValue(in);
  std::vector<std::string> items;
  size_t count = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < count; ++i) {
    std::string item = PlainValue(in);
    if (!item.empty()) items.push_back(item);
  }
  std::string list;
  for (const std::string& item : items) list += (list.empty() ? "" : ", ") + item;
  std::string doc = "[global]\nuser = u\n[" + section + "]\ncontainer = " + value + "\nmetadata = " + list + "\n";
  Result<ini::File> again = ini::File::Parse(doc);
  FUZZ_CHECK(again.ok());
  Result<ini::Section> s = again.value().GetSection(section);
  FUZZ_CHECK(s.ok());
  FUZZ_CHECK(s.value().Value("container") == value);
  FUZZ_CHECK(ini::ParseList(s.value().Value("metadata").value_or("")) == items);
  return 0;
}
