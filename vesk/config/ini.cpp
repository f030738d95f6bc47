/*
 * Turns INI text into one immutable document and reads typed values out of it. Parsing cuts the
 * text into lines, walks them once to fill the ordered sections, and stops at the first malformed
 * line with an error that names it. A file and the sections taken from it hold shared ownership of
 * that document, so lookups need no lock and a section can outlive its file. Values stay plain
 * text until the free functions at the end convert them, and those report unreadable text as
 * nullopt so that the mapping can keep a field's default.
 */
#include "vesk/config/ini.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "vesk/base/format.h"
#include "vesk/base/strings.h"
#include "vesk/platform/file.h"

namespace vesk::ini {

// `index` stores positions in `keys`, so both must grow together. Positions stay valid when the
// vector reallocates, which pointers would not.
struct SectionData {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;  // file order; a repeated key keeps its place
  std::map<std::string, size_t> index;                    // key -> position in `keys`
};

// Sections are only ever appended, never moved or erased, so the positions in `by_name` stay
// right.
struct Document {
  std::vector<SectionData> sections;      // file order, the implicit DEFAULT first
  std::map<std::string, size_t> by_name;  // exact name -> position in `sections`
};

namespace {

bool IsCommentStart(char c) { return c == '#' || c == ';'; }

// True when nothing but blanks or a comment follows.
bool OnlyCommentLeft(std::string_view rest) {
  rest = TrimSpace(rest);
  return rest.empty() || IsCommentStart(rest.front());
}

// The first `mark` at or after `from` that only blanks or a comment follow.
std::optional<size_t> FindClosing(std::string_view s, size_t from, char mark) {
  // A mark with other text behind it counts as content: in `[a]b] ; note` the first `]` is
  // followed by `b`, so the second one closes and the name is `a]b`.
  for (size_t p = s.find(mark, from); p != std::string_view::npos; p = s.find(mark, p + 1)) {
    if (OnlyCommentLeft(s.substr(p + 1))) return p;
  }
  return std::nullopt;
}

// Cuts at the first `#` or `;` wherever it stands, with no blank needed before it: `a#b` becomes
// `a`. A value that contains either character has to be quoted.
std::string_view StripComment(std::string_view s) {
  size_t p = s.find_first_of("#;");
  return p == std::string_view::npos ? s : s.substr(0, p);
}

class Parser {
 public:
  // Copies the text into lines without their "\n" or "\r\n", so values that span lines join the
  // same way for both endings. Text ending in a newline yields one last empty line, which Run
  // skips.
  explicit Parser(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte order mark
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.emplace_back(line);
      start = end + 1;
    }
  }

  Error Run(Document& doc) {
    // The implicit section is entered first, so keys before any header have a home and a written
    // `[DEFAULT]` header adds to it.
    doc.sections.push_back(SectionData{kDefaultSection, {}, {}});
    doc.by_name[kDefaultSection] = 0;
    size_t current = 0;
    for (i_ = 0; i_ < lines_.size(); ++i_) {
      std::string_view s = TrimLeftSpace(lines_[i_]);
      // The blank test must come first: it guarantees that `s` is not empty when front() is read,
      // here and below.
      if (TrimSpace(s).empty() || IsCommentStart(s.front())) continue;
      if (s.front() == '[') {
        std::optional<size_t> close = FindClosing(s, 1, ']');
        if (!close) return Fail(i_, Format("section header %q has no closing \"]\"", TrimSpace(s)));
        std::string name(TrimSpace(s.substr(1, *close - 1)));
        if (name.empty()) return Fail(i_, "empty section name");
        auto it = doc.by_name.find(name);
        if (it == doc.by_name.end()) {
          // The size before push_back is the position the new section is about to take. A header
          // seen before just makes its section current again, so later keys merge into it.
          it = doc.by_name.emplace(name, doc.sections.size()).first;
          doc.sections.push_back(SectionData{name, {}, {}});
        }
        current = it->second;
        continue;
      }
      // Whichever of `=` and `:` comes first ends the key, so a key can hold neither, while the
      // value may hold both: `a = b:c` gives `b:c`.
      size_t delim = s.find_first_of("=:");
      if (delim == std::string_view::npos) return Fail(i_, Format("key line %q has no \"=\"", TrimSpace(s)));
      std::string key(TrimSpace(s.substr(0, delim)));
      if (key.empty()) return Fail(i_, Format("key line %q has no key name", TrimSpace(s)));
      // May move i_ forward over the lines the value takes up; the loop then goes on after the
      // last of them.
      Result<std::string> value = ReadValue(key, s.substr(delim + 1));
      if (!value.ok()) return value.error();
      SectionData& sec = doc.sections[current];
      auto found = sec.index.find(key);
      if (found != sec.index.end()) {
        // The last text wins but the key keeps its first position, also when the section was
        // reopened by a second header.
        sec.keys[found->second].second = std::move(value.value());
      } else {
        sec.index[key] = sec.keys.size();
        sec.keys.emplace_back(key, std::move(value.value()));
      }
    }
    return Error();
  }

 private:
  static Error Fail(size_t line_index, const std::string& what) {
    return Error(Format("line %d: %s", line_index + 1, what));
  }

  // The value after the key's "=", possibly running over the following lines (advances i_).
  Result<std::string> ReadValue(const std::string& key, std::string_view rest) {
    std::string_view v = TrimLeftSpace(rest);
    // The triple quote has to be tested before the single one, which would otherwise take `"""` as
    // a complete value consisting of one quote.
    if (v.substr(0, 3) == "\"\"\"") return ReadDelimited(key, v.substr(3), "\"\"\"");
    if (!v.empty() && v.front() == '`') return ReadDelimited(key, v.substr(1), "`");
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
      // The closing quote is the first one with only blanks or a comment after it, so `'it's'`
      // gives `it's`. With no such quote on the line, the value is read as unquoted and keeps its
      // opening quote.
      if (std::optional<size_t> close = FindClosing(v, 1, v.front())) return std::string(v.substr(1, *close - 1));
    }
    // Unquoted: each line loses its comment; a trailing backslash joins the next line.
    std::string value;
    while (true) {
      std::string_view t = TrimRightSpace(StripComment(v));
      bool continued = !t.empty() && t.back() == '\\';
      if (continued) t.remove_suffix(1);
      value += t;
      if (!continued || i_ + 1 >= lines_.size()) return value;
      ++i_;
      v = TrimLeftSpace(lines_[i_]);
    }
  }

  // A value between `mark` and the next `mark`, taken as written across lines.
  Result<std::string> ReadDelimited(const std::string& key, std::string_view first, std::string_view mark) {
    // Kept for the error: a value that is never closed runs to the end of the text, and the line
    // where it was opened is the useful one to name.
    const size_t opened = i_;
    std::string value;
    std::string_view cur = first;
    while (true) {
      // Unlike a single-line quote, the first mark always closes, and other text after it is an
      // error. Comment signs and backslashes before it are kept as written.
      size_t p = cur.find(mark);
      if (p != std::string_view::npos) {
        value += cur.substr(0, p);
        std::string_view after = cur.substr(p + mark.size());
        if (!OnlyCommentLeft(after))
          return Fail(i_, Format("unexpected text %q after the closing %s of key %q", TrimSpace(after),
                                 std::string(mark), key));
        return value;
      }
      value += cur;
      if (i_ + 1 >= lines_.size())
        return Fail(opened, Format("value of key %q opened with %s is never closed", key, std::string(mark)));
      value += '\n';
      ++i_;
      cur = lines_[i_];
    }
  }

  std::vector<std::string> lines_;
  size_t i_ = 0;  // index of the line being read
};

// Gives name() something to return by reference when a section has no document.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

}  // namespace

const std::string& Section::name() const { return doc_ ? doc_->sections[index_].name : EmptyString(); }

bool Section::HasKey(const std::string& key) const { return Value(key).has_value(); }

std::vector<std::string> Section::OwnKeys() const {
  std::vector<std::string> keys;
  if (!doc_) return keys;
  for (const auto& kv : doc_->sections[index_].keys) keys.push_back(kv.first);
  return keys;
}

std::optional<std::string> Section::Value(const std::string& key) const {
  if (!doc_) return std::nullopt;
  const SectionData& own = doc_->sections[index_];
  if (auto it = own.index.find(key); it != own.index.end()) return own.keys[it->second].second;
  std::string_view name = own.name;
  // For `a.b.c` this tries `a.b`, then `a`. A parent that does not exist is skipped and the search
  // goes on with the shorter name. The DEFAULT section is no general fallback; it is searched only
  // if its name is reached this way.
  for (size_t dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.')) {
    name = name.substr(0, dot);
    auto parent = doc_->by_name.find(std::string(name));
    if (parent == doc_->by_name.end()) continue;
    const SectionData& sec = doc_->sections[parent->second];
    if (auto it = sec.index.find(key); it != sec.index.end()) return sec.keys[it->second].second;
  }
  return std::nullopt;
}

Result<File> File::Parse(std::string_view text) {
  auto doc = std::make_shared<Document>();
  // On failure the partly filled document is discarded, so a File returned from here holds a
  // complete one.
  Error err = Parser(text).Run(*doc);
  if (!err.ok()) return err;
  File file;
  file.doc_ = std::move(doc);
  return file;
}

Result<File> File::Load(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text.ok()) return text.error();
  return Parse(text.value());
}

std::vector<std::string> File::SectionNames() const {
  std::vector<std::string> names;
  if (!doc_) return {kDefaultSection};
  for (const SectionData& s : doc_->sections) names.push_back(s.name);
  return names;
}

Result<Section> File::GetSection(const std::string& name) const {
  if (doc_) {
    if (auto it = doc_->by_name.find(name); it != doc_->by_name.end()) return Section(doc_, it->second);
  }
  return Error(ErrorCode::kNotFound, Format("section %q does not exist", name));
}

std::optional<bool> ParseBool(std::string_view text) {
  static const char* const kTrue[] = {"1",   "t",   "T",   "true", "TRUE", "True", "y",
                                      "yes", "YES", "Yes", "on",   "ON",   "On"};
  static const char* const kFalse[] = {"0",  "f",  "F",  "false", "FALSE", "False", "n",
                                       "no", "NO", "No", "off",   "OFF",   "Off"};
  // Spelling must match exactly: `oN` or a word with blanks around it gives nullopt, and MapTo
  // then leaves the field unchanged.
  for (const char* w : kTrue)
    if (text == w) return true;
  for (const char* w : kFalse)
    if (text == w) return false;
  return std::nullopt;
}

std::optional<int64_t> ParseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Rejects a second sign as in `+-5`, which from_chars would accept once the plus is removed. A
  // minus stays in the parsed text because the magnitude of INT64_MIN alone does not fit.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading '-' but not '+'.
  std::string_view parse = text.front() == '+' ? digits : text;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseDecimalUint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Sums number-and-unit pairs, in any order: `1h30m` is 3600 s + 1800 s, or 5400000000000 ns. Only
// zero may stand without a unit, and blanks between pairs make the text invalid.
std::optional<int64_t> ParseDurationNs(std::string_view s) {
  using u128 = unsigned __int128;
  constexpr u128 kLimit = static_cast<u128>(INT64_MAX) + 1;  // magnitude of INT64_MIN
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  u128 total = 0;
  while (!s.empty()) {
    size_t k = 0;
    u128 whole = 0, frac = 0, scale = 1;
    bool digits = false;
    for (; k < s.size() && is_digit(s[k]); ++k) {
      whole = whole * 10 + static_cast<unsigned>(s[k] - '0');
      // Capping the number at 2^63 in each round keeps its product with the largest unit, about
      // 2^42 ns for an hour, well inside 128 bits.
      if (whole > kLimit) return std::nullopt;
      digits = true;
    }
    if (k < s.size() && s[k] == '.') {
      for (++k; k < s.size() && is_digit(s[k]); ++k) {
        if (scale < static_cast<u128>(1000000000000000000ULL)) {  // further digits are below 1ns
          frac = frac * 10 + static_cast<unsigned>(s[k] - '0');
          scale *= 10;
        }
        digits = true;
      }
    }
    // One digit on either side of the point is enough: `.5h` and `1.h` pass, `.h` does not.
    if (!digits) return std::nullopt;
    size_t u = k;
    while (u < s.size() && !is_digit(s[u]) && s[u] != '.') ++u;
    std::string_view unit = s.substr(k, u - k);
    u128 mult;
    // The microsecond unit is accepted with either Unicode character for mu, the micro sign or the
    // Greek letter.
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000;
    else if (unit == "m")
      mult = 60ULL * 1000000000;
    else if (unit == "h")
      mult = 3600ULL * 1000000000;
    else
      return std::nullopt;
    // The fraction is scaled in integers and truncated: `1.5h` adds 1 hour plus 5 * 3600000000000
    // / 10 ns, while `0.5ns` adds 0.
    total += whole * mult + frac * mult / scale;
    if (total > kLimit) return std::nullopt;
    s.remove_prefix(u);
  }
  // A magnitude of 2^63 exists only as a negative value, and is returned directly because negating
  // it as int64_t would overflow.
  if (negative) return total == kLimit ? INT64_MIN : -static_cast<int64_t>(total);
  if (total == kLimit) return std::nullopt;
  return static_cast<int64_t>(total);
}

std::optional<int64_t> ParseIntField(std::string_view text) {
  // `2s` gives 2000000000, and a bare `5` is no duration, so it is read as the decimal 5. Zero or
  // negative durations with a unit fail both readings and give nullopt.
  if (auto ns = ParseDurationNs(text); ns && *ns > 0) return ns;
  return ParseDecimalInt(text);
}

std::optional<uint64_t> ParseUintField(std::string_view text) {
  // The cast keeps the value because only positive durations get here. A plus sign is therefore
  // accepted on `+5s` but not on `+5`.
  if (auto ns = ParseDurationNs(text); ns && *ns > 0) return static_cast<uint64_t>(*ns);
  return ParseDecimalUint(text);
}

std::vector<std::string> ParseList(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash is special only right before a comma: `a\, b, c` gives `a, b` and `c`; elsewhere
    // it is kept.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ',') {
      cur += ',';
      ++i;
    } else if (text[i] == ',') {
      items.emplace_back(TrimSpace(cur));
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  // The last item is added even when empty, so `a,` gives two items and a text of blanks gives one
  // empty item.
  items.emplace_back(TrimSpace(cur));
  return items;
}

std::string KeyName(std::string_view field) {
  std::string key;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c >= 'A' && c <= 'Z') {
      // Each later capital gets its own underscore, so `LogFile` becomes `log_file` but `URL`
      // becomes `u_r_l`. Field names passed to MapTo must be spelled with this in mind.
      if (i > 0) key += '_';
      key += static_cast<char>(c - 'A' + 'a');
    } else {
      key += c;
    }
  }
  return key;
}

}  // namespace vesk::ini
