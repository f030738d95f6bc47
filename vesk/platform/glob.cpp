#include "vesk/platform/glob.h"

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/base/strings.h"

namespace vesk::platform {
namespace {

constexpr char kSeparator = '/';
const char* kBadPattern = "syntax error in pattern";

// Reads one character of a bracket range, honouring a backslash escape.
bool RangeChar(std::string_view p, size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  out = NextCodePoint(p, i);
  return true;
}

// Validates a bracket expression starting after '['; sets i past ']' and reports whether `c`
// (if given) is in the set.
bool Bracket(std::string_view p, size_t& i, const char32_t* c, bool& matched) {
  bool negate = false;
  if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
    negate = true;
    ++i;
  }
  bool in = false;
  int count = 0;
  while (true) {
    if (i < p.size() && p[i] == ']' && count > 0) {
      ++i;
      break;
    }
    char32_t lo, hi;
    if (!RangeChar(p, i, lo)) return false;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!RangeChar(p, i, hi)) return false;
      if (hi < lo) return false;
    }
    if (c && lo <= *c && *c <= hi) in = true;
    ++count;
  }
  matched = (in != negate);
  return true;
}

bool Valid(std::string_view p) {
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      bool m;
      if (!Bracket(p, i, nullptr, m)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Backtracking match over a valid pattern. With `across`, a run of two or more stars matches
// separators too, and "**/" also matches no folder at all.
//
// The outcome of matching the pattern from `pi` against the name from `ni` depends on those two
// positions alone, so a pair found not to match is remembered and never tried again: a pattern
// of many stars (each of which may start at any later character) costs at most pattern length
// times name length tries, not a number that grows with the power of the stars.
class Matcher {
 public:
  Matcher(std::string_view p, std::string_view n, bool across) : p_(p), n_(n), across_(across) {}

  bool Match(size_t pi, size_t ni) {
    if (!failed_.empty() && failed_[Key(pi, ni)]) return false;
    if (MatchAt(pi, ni)) return true;
    if (failed_.empty()) failed_.assign((p_.size() + 1) * (n_.size() + 1), false);
    failed_[Key(pi, ni)] = true;
    return false;
  }

 private:
  size_t Key(size_t pi, size_t ni) const { return pi * (n_.size() + 1) + ni; }

  bool MatchAt(size_t pi, size_t ni) {
    const std::string_view p = p_, n = n_;
    while (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        size_t run = pi;
        while (pi < p.size() && p[pi] == '*') ++pi;
        const bool crosses = across_ && pi - run >= 2;
        if (crosses && pi < p.size() && p[pi] == kSeparator && Match(pi + 1, ni)) return true;
        if (pi == p.size()) return crosses || n.find(kSeparator, ni) == std::string_view::npos;
        for (size_t k = ni; k <= n.size();) {
          if (Match(pi, k)) return true;
          if (k == n.size() || (!crosses && n[k] == kSeparator)) break;
          NextCodePoint(n, k);
        }
        return false;
      }
      if (ni >= n.size()) return false;
      if (pc == '?') {
        if (n[ni] == kSeparator) return false;
        ++pi;
        NextCodePoint(n, ni);
        continue;
      }
      if (pc == '[') {
        if (n[ni] == kSeparator) return false;
        char32_t c = NextCodePoint(n, ni);
        ++pi;
        bool m = false;
        Bracket(p, pi, &c, m);
        if (!m) return false;
        continue;
      }
      if (pc == '\\') ++pi;
      size_t pj = pi;
      char32_t want = NextCodePoint(p, pj);
      size_t nj = ni;
      char32_t got = NextCodePoint(n, nj);
      if (want != got) return false;
      pi = pj;
      ni = nj;
    }
    return ni == n.size();
  }

  const std::string_view p_;
  const std::string_view n_;
  const bool across_;
  std::vector<bool> failed_;  // by Key(pi, ni); made on the first pair that fails
};

}  // namespace

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  if (!Valid(pattern)) return Error(kBadPattern);
  return Matcher(pattern, name, false).Match(0, 0);
}

Result<bool> GlobMatchPath(std::string_view pattern, std::string_view path) {
  if (!Valid(pattern)) return Error(kBadPattern);
  return Matcher(pattern, path, true).Match(0, 0);
}

}  // namespace vesk::platform
