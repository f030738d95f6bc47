#include "vesk/store/listing_page.h"

#include <cstdint>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk/base/format.h"
#include "vesk/base/strings.h"

namespace vesk {

using nlohmann::json;

namespace {

// "2024-01-02T03:04:05.123456" read by strptime: the C library's rules for every field.
bool ParseListingTimeText(std::string_view text, int64_t* out) {
  std::string whole(text.substr(0, text.find('.')));
  struct tm tm {};
  const char* end = ::strptime(whole.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || *end != '\0') return false;
  *out = static_cast<int64_t>(::timegm(&tm));
  return true;
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar (month 1 to 12; a day
// past the month's end counts on into the next month, as timegm does).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The time as the cluster writes it, exactly "YYYY-MM-DDTHH:MM:SS" with every field in its
// range, optionally followed by a fraction; false for any other text.
bool ParseClusterTime(std::string_view t, int64_t* out) {
  if (t.size() < 19 || (t.size() > 19 && t[19] != '.')) return false;
  auto digits = [&](size_t at, size_t n, int64_t* v) {
    *v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      *v = *v * 10 + (t[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  if (!digits(0, 4, &y) || t[4] != '-' || !digits(5, 2, &mo) || t[7] != '-' || !digits(8, 2, &d) || t[10] != 'T' ||
      !digits(11, 2, &h) || t[13] != ':' || !digits(14, 2, &mi) || t[16] != ':' || !digits(17, 2, &s)) {
    return false;
  }
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  *out = ((DaysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60 + s;
  return true;
}

// A reader over the page's bytes for ReadPlainListingPage. Every method returns false where the
// text leaves the plain form.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The next byte after white space is `c`, and is consumed.
  bool Take(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Only white space is left.
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  // A member's value.
  enum class Kind { kText, kNumber, kNull, kBool };
  struct Value {
    Kind kind = Kind::kNull;
    std::string_view text;
    uint64_t number = 0;
  };

  // A text without escapes; `*s` points into the page.
  bool Text(std::string_view* s) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *s = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const size_t n = Utf8Sequence();
      if (n == 0) return false;
      p_ += n;
    }
    return false;
  }

  bool ReadValue(Value* v) {
    SkipSpace();
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '"') {
      v->kind = Kind::kText;
      return Text(&v->text);
    }
    if (c >= '0' && c <= '9') {
      v->kind = Kind::kNumber;
      return Number(&v->number);
    }
    if (Literal("null")) {
      v->kind = Kind::kNull;
      return true;
    }
    if (Literal("true") || Literal("false")) {
      v->kind = Kind::kBool;
      return true;
    }
    return false;  // a negative or fractional number, an array, an object, or not JSON
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // 0 or digits without a leading zero, up to INT64_MAX, not followed by a fraction or an
  // exponent.
  bool Number(uint64_t* out) {
    uint64_t n = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
        const auto digit = static_cast<uint64_t>(*p_ - '0');
        if (n > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
        n = n * 10 + digit;
      }
    }
    if (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    *out = n;
    return true;
  }

  // The length of the well-formed UTF-8 sequence of two to four bytes at p_, or 0.
  size_t Utf8Sequence() const {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(p_[i]); };
    const size_t left = static_cast<size_t>(end_ - p_);
    const unsigned char c = at(0);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    if (left < n || at(1) < lo || at(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
      if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    return n;
  }

  const char* p_;
  const char* end_;
};

// The members an entry is made of, as bits of the set of members seen.
constexpr unsigned kName = 1, kBytes = 2, kHash = 4, kContentType = 8, kLastModified = 16, kSloEtag = 32, kSubdir = 64;

unsigned MemberOf(std::string_view key) {
  switch (key.size()) {
    case 4:
      return key == "name" ? kName : key == "hash" ? kHash : 0;
    case 5:
      return key == "bytes" ? kBytes : 0;
    case 6:
      return key == "subdir" ? kSubdir : 0;
    case 8:
      return key == "slo_etag" ? kSloEtag : 0;
    case 12:
      return key == "content_type" ? kContentType : 0;
    case 13:
      return key == "last_modified" ? kLastModified : 0;
    default:
      return 0;
  }
}

// One object of the page into *e; false where the document reader must decide.
bool ReadPlainEntry(PlainReader& in, ObjectEntry* e) {
  using Kind = PlainReader::Kind;
  if (!in.Take('{')) return false;
  unsigned seen = 0;
  PlainReader::Value values[7];  // by member bit position
  auto slot = [](unsigned member) {
    unsigned i = 0;
    while (!(member & 1u)) {
      member >>= 1;
      ++i;
    }
    return i;
  };
  if (!in.Take('}')) {
    do {
      std::string_view key;
      PlainReader::Value v;
      if (!in.Text(&key) || !in.Take(':') || !in.ReadValue(&v)) return false;
      const unsigned member = MemberOf(key);
      if (member == 0) continue;
      if (seen & member) return false;  // the document keeps the last; left to it
      seen |= member;
      values[slot(member)] = v;
    } while (in.Take(','));
    if (!in.Take('}')) return false;
  }
  // A text member, absent or null as empty; false for any other type.
  auto text = [&](unsigned member, std::string* field) {
    const PlainReader::Value& v = values[slot(member)];
    if (!(seen & member) || v.kind == Kind::kNull) {
      field->clear();
      return true;
    }
    if (v.kind != Kind::kText) return false;
    field->assign(v.text);
    return true;
  };
  e->pseudo_dir = false;
  e->bytes = 0;
  e->last_modified = 0;
  if (seen & kSubdir) {
    if (values[slot(kSubdir)].kind != Kind::kText) return false;
    e->name.assign(values[slot(kSubdir)].text);
    e->pseudo_dir = true;
    e->content_type.clear();
    e->hash.clear();
    e->slo_etag.clear();
    return true;
  }
  if (!(seen & kName) || values[slot(kName)].kind != Kind::kText || values[slot(kName)].text.empty()) return false;
  e->name.assign(values[slot(kName)].text);
  if (!text(kContentType, &e->content_type) || !text(kHash, &e->hash) || !text(kSloEtag, &e->slo_etag)) return false;
  if (!e->slo_etag.empty()) e->slo_etag = UnquoteEtag(e->slo_etag);
  if (seen & kBytes) {
    const PlainReader::Value& v = values[slot(kBytes)];
    if (v.kind != Kind::kNumber) return false;
    e->bytes = static_cast<int64_t>(v.number);
  }
  if (seen & kLastModified) {
    const PlainReader::Value& v = values[slot(kLastModified)];
    if (v.kind == Kind::kText && !v.text.empty()) {
      if (!ParseListingTime(v.text, &e->last_modified)) return false;
    } else if (v.kind != Kind::kText && v.kind != Kind::kNull) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseListingTime(std::string_view text, int64_t* out) {
  return ParseClusterTime(text, out) || ParseListingTimeText(text, out);
}

bool ReadPlainListingPage(std::string_view body, std::vector<ObjectEntry>* out) {
  PlainReader in(body);
  if (!in.Take('[')) return false;
  size_t n = 0;
  if (!in.Take(']')) {
    do {
      if (n == out->size()) out->emplace_back();
      if (!ReadPlainEntry(in, &(*out)[n])) return false;
      ++n;
    } while (in.Take(','));
    if (!in.Take(']')) return false;
  }
  if (!in.AtEnd()) return false;
  out->resize(n);
  return true;
}

Result<std::vector<ObjectEntry>> ParseListingDocument(std::string_view body) {
  std::vector<ObjectEntry> out;
  if (body.empty()) return out;
  json page = json::parse(body, nullptr, false);
  if (page.is_discarded() || !page.is_array()) return Error(ErrorCode::kInvalidInput, "invalid container listing");
  out.reserve(page.size());
  for (const auto& item : page) {
    // Every field is read by its type: a null, a text where a number belongs or a number
    // beyond 63 bits makes the page invalid instead of throwing.
    if (!item.is_object()) return Error(ErrorCode::kInvalidInput, "invalid container listing entry");
    ObjectEntry e;
    auto text = [&](const char* key, std::string* field) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      *field = it->get<std::string>();
      return true;
    };
    if (auto sub = item.find("subdir"); sub != item.end()) {
      if (!sub->is_string()) return Error(ErrorCode::kInvalidInput, "invalid subdir in a container listing");
      e.name = sub->get<std::string>();
      e.pseudo_dir = true;
      out.push_back(std::move(e));
      continue;
    }
    std::string modified;
    if (!text("name", &e.name) || e.name.empty() || !text("content_type", &e.content_type) || !text("hash", &e.hash) ||
        !text("slo_etag", &e.slo_etag) || !text("last_modified", &modified)) {
      return Error(ErrorCode::kInvalidInput, Format("invalid entry %q in a container listing", e.name));
    }
    if (auto bytes = item.find("bytes"); bytes != item.end()) {
      if (bytes->is_number_unsigned() && bytes->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        e.bytes = static_cast<int64_t>(bytes->get<uint64_t>());
      } else if (bytes->is_number_integer() && bytes->get<int64_t>() >= 0) {
        e.bytes = bytes->get<int64_t>();
      } else {
        return Error(ErrorCode::kInvalidInput, Format("invalid bytes of %q in a container listing", e.name));
      }
    }
    e.slo_etag = UnquoteEtag(e.slo_etag);
    if (!modified.empty() && !ParseListingTimeText(modified, &e.last_modified)) {
      return Error(ErrorCode::kInvalidInput, Format("invalid last_modified %q of %q", modified, e.name));
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<ObjectEntry>> ParseListingPage(std::string_view body) {
  std::vector<ObjectEntry> out;
  if (body.empty()) return out;
  if (ReadPlainListingPage(body, &out)) return out;
  return ParseListingDocument(body);
}

}  // namespace vesk
