// The one home of the small text helpers: ASCII case, trimming, hexadecimal, UTF-8, percent
// encoding and header lookup. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vesk {

// ASCII lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);
// True when `a` and `b` are equal ignoring ASCII case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// The ASCII blanks: space, tab, line feed, vertical tab, form feed, carriage return.
bool IsAsciiSpace(char c);
// Without leading and trailing ASCII blanks; only leading ones; only trailing ones.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// An Etag as the cluster writes it ("d41d8cd98f00b204e9800998ecf8427e", quotes included)
// without its surrounding double quotes; the case is kept.
std::string UnquoteEtag(std::string_view etag);

// Lower-case hexadecimal of the bytes ("00ff"); upper case when `upper`.
std::string HexEncode(std::string_view bytes, bool upper = false);
// The value of one hexadecimal digit, or -1.
int HexDigitValue(char c);

// Length of the well-formed UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the
// bytes there are not one (overlong forms, surrogate halves and code points above U+10FFFF
// are not well formed).
size_t Utf8SequenceLength(std::string_view s, size_t i);
// True when the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);
// Decodes the character starting at s[i] leniently (a stray or cut-short byte is one character
// of its own value) and advances i past it. For matching and counting, not for validation.
char32_t NextCodePoint(std::string_view s, size_t& i);

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~ and the
// bytes of `keep` (e.g. "/" for paths). Upper-case hexadecimal, as URLs are usually written.
std::string PercentEncode(std::string_view s, std::string_view keep = {});
// A URL path: keeps "/" and the sub-delimiters that paths allow, encodes " ", "?", "#", "%"
// and non-ASCII bytes.
std::string PathEscape(std::string_view path);
// Form-style escaping of a query value or one path element (as Go's url.QueryEscape): only
// the unreserved characters stay, a blank becomes "+", every other byte %XX. Where a blank
// must be %20, use PercentEncode.
std::string QueryEscape(std::string_view text);

// The value of header `name` (any case) in a map whose comparator may be case-sensitive; ""
// when absent.
template <typename Map>
std::string HeaderValue(const Map& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::string();
}

}  // namespace vesk
