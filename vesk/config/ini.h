// An INI document: ordered sections of keys, read with the value rules of the configuration
// files (comments, quotes, multi-line values, continuation lines), and the mapping of one
// section onto a record. Built once by Parse/Load, read-only afterwards; any thread may read a
// File or a Section concurrently. Sections share the File's data, so they stay valid on their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/base/error.h"

namespace vesk::ini {

// Name of the implicit section that holds the keys written before the first section header.
inline constexpr const char* kDefaultSection = "DEFAULT";

struct Document;  // the parsed sections, shared by a File and its Section views

// One section of a File. `Value` and `HasKey` look in the section first, then in the sections
// named by the text before the last ".", towards shorter names (only those that exist).
class Section {
 public:
  Section() = default;  // an empty section without a name or keys
  const std::string& name() const;
  // True when the section or one of its parent sections has `key`.
  bool HasKey(const std::string& key) const;
  // The key's text from the section or its nearest parent that has it; nullopt when none does.
  std::optional<std::string> Value(const std::string& key) const;
  // The keys written in this section itself (not its parents), in file order.
  std::vector<std::string> OwnKeys() const;

 private:
  friend class File;
  Section(std::shared_ptr<const Document> doc, size_t index) : doc_(std::move(doc)), index_(index) {}
  std::shared_ptr<const Document> doc_;
  size_t index_ = 0;
};

class File {
 public:
  // Reads `text`; a malformed document gives an error naming the line and what is wrong.
  [[nodiscard]] static Result<File> Parse(std::string_view text);
  // Reads the file at `path`; an unreadable file gives "open <path>: <reason>".
  [[nodiscard]] static Result<File> Load(const std::string& path);

  // Section names in file order, starting with the implicit "DEFAULT". A name written twice
  // appears once, where it was first written (its keys are merged).
  std::vector<std::string> SectionNames() const;
  // The section named exactly `name`; error `section "<name>" does not exist` when absent.
  [[nodiscard]] Result<Section> GetSection(const std::string& name) const;

 private:
  std::shared_ptr<const Document> doc_;
};

// Value readers shared by the mapping and the callers that need a key's text as a number.
// Booleans: 1 t T true TRUE True y yes YES Yes on ON On, and 0 f F false FALSE False n no NO
// No off OFF Off.
std::optional<bool> ParseBool(std::string_view text);
// Decimal integers with an optional sign; nullopt when not a decimal number or out of range.
std::optional<int64_t> ParseDecimalInt(std::string_view text);
// Decimal digits only; nullopt otherwise or when out of range.
std::optional<uint64_t> ParseDecimalUint(std::string_view text);
// A duration such as "2s", "1h30m", "1.5h", "300ms" (units ns us µs ms s m h, an optional sign,
// decimal fractions) in nanoseconds; nullopt when not a duration or beyond 64 bits.
std::optional<int64_t> ParseDurationNs(std::string_view text);
// An integer field's value: a positive duration counts as its nanoseconds, else a decimal.
std::optional<int64_t> ParseIntField(std::string_view text);
std::optional<uint64_t> ParseUintField(std::string_view text);
// Items split at commas ("\," keeps a comma in the item), each trimmed of blanks. The empty
// text is the empty list.
std::vector<std::string> ParseList(std::string_view text);

// The INI key of a record field: every upper-case ASCII letter becomes lower case, with an
// underscore before it unless it is the first character ("Segment_size" -> "segment_size").
std::string KeyName(std::string_view field);

// A field kind the mapping cannot fill; a key present for it is a mapping error.
struct Unsupported {
  const char* type;
};

// One mapped field of record type R: the record's field name and the member it fills.
template <typename R>
struct Field {
  const char* name;
  std::variant<std::string R::*, bool R::*, int64_t R::*, uint64_t R::*, std::vector<std::string> R::*, Unsupported>
      member;
};

// Fills the fields of `record` whose keys `section` has (parents included). A value that does
// not read as its field's type leaves the field unchanged. The error names the first key whose
// field kind cannot be filled; every other field is still mapped.
template <typename R>
Error MapTo(const Section& section, R& record, const std::vector<Field<R>>& fields) {
  Error first;
  for (const Field<R>& f : fields) {
    const std::string key = KeyName(f.name);
    std::optional<std::string> text = section.Value(key);
    if (!text) continue;
    std::visit(
        [&](auto&& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, std::string R::*>) {
            record.*m = *text;
          } else if constexpr (std::is_same_v<M, bool R::*>) {
            if (auto v = ParseBool(*text)) record.*m = *v;
          } else if constexpr (std::is_same_v<M, int64_t R::*>) {
            if (auto v = ParseIntField(*text)) record.*m = *v;
          } else if constexpr (std::is_same_v<M, uint64_t R::*>) {
            if (auto v = ParseUintField(*text)) record.*m = *v;
          } else if constexpr (std::is_same_v<M, std::vector<std::string> R::*>) {
            record.*m = ParseList(*text);
          } else {
            if (first.ok()) first = Error(key + ": unsupported field type " + m.type);
          }
        },
        f.member);
  }
  return first;
}

}  // namespace vesk::ini
