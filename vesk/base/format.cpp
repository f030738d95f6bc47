/*
 * Turns a format text and a list of typed arguments into one string. Sprintf scans the format
 * once, fills a Directive for each placeholder and takes the next argument; a plain text is
 * appended directly, other values go to FormatOne, which picks a rendering by verb and by the type
 * the variant holds. Its known verbs finish in Pad, so width handling sits in one place. The
 * quoting and number functions serve both outside callers and the verbs, and no mutable state is
 * shared between calls.
 */
#include "vesk/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vesk {
namespace {

// Counts UTF-8 characters by leaving out continuation bytes (10xxxxxx), so a two-byte "é" counts
// as 1 and widths line up for non-ASCII text.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// One parsed placeholder. A width or prec of -1 means "not given", which differs from 0: "%.0f"
// asks for no decimals, while "%f" falls back to six.
struct Directive {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Widens to sp.width characters and never cuts. Minus wins over zero, and zeros are used only when
// the caller marks the text as numeric.
std::string Pad(std::string s, const Directive& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t n = RuneCount(s);
  if (n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = sp.width - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    // The zeros go between sign and digits: "-5" with the zero flag and width 4 becomes "-005".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

std::string Hex(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Builds a C format from the flags and lets snprintf convert, so plus, precision 2 and verb f give
// "%+.2f". Width is left out because the callers hand the result to Pad.
std::string FormatFloat(double d, const Directive& sp, char verb) {
  char fmtbuf[32];
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  f += (sp.prec >= 0) ? "." + std::to_string(sp.prec) : std::string(".6");
  f += verb;
  std::snprintf(fmtbuf, sizeof fmtbuf, "%s", f.c_str());
  // The largest double has 309 digits before the point, so fixed form with the default six
  // decimals fits.
  char buf[512];
  std::snprintf(buf, sizeof buf, fmtbuf, d);
  return buf;
}

// Without quoting, item borders can blur: the items "a b" and "c" print as [a b c], quoted as ["a
// b" "c"]. An empty list gives [].
std::string JoinList(const std::vector<std::string>& l, bool quoted) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ' ';
    out += quoted ? Quote(l[i]) : l[i];
  }
  return out + "]";
}

// std::visit needs a matching call for each alternative of FmtArg::Value, so a type added there
// has to be handled here too.
std::string Plain(const FmtArg::Value& v) {
  struct V {
    std::string operator()(const std::string& s) { return s; }
    std::string operator()(int64_t i) { return std::to_string(i); }
    std::string operator()(uint64_t i) { return std::to_string(i); }
    std::string operator()(double d) { return ShortestDouble(d); }
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(Duration d) { return DurationString(d); }
    std::string operator()(const std::vector<std::string>& l) { return JoinList(l, false); }
    std::string operator()(const StringMap& m) {
      std::string out = "map[";
      bool first = true;
      // std::map iterates in key order, so equal maps print the same text.
      for (auto& [k, val] : m) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + val;
      }
      return out + "]";
    }
    std::string operator()(Nil) { return "<nil>"; }
  };
  return std::visit(V{}, v);
}

// Handles the types whose %#v form differs from the plain one and leaves the rest to Plain. A
// Duration becomes its bare nanosecond count.
std::string GoSyntax(const FmtArg::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return Quote(*s);
  if (auto l = std::get_if<std::vector<std::string>>(&v)) {
    std::string out = "[]string{";
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out += ", ";
      out += Quote((*l)[i]);
    }
    return out + "}";
  }
  if (auto m = std::get_if<StringMap>(&v)) {
    std::string out = "map[string]string{";
    bool first = true;
    for (auto& [k, val] : *m) {
      if (!first) out += ", ";
      first = false;
      out += Quote(k) + ":" + Quote(val);
    }
    return out + "}";
  }
  if (auto d = std::get_if<Duration>(&v)) return std::to_string(d->ns);
  return Plain(v);
}

// Renders one argument. A type that a known verb has no rule for falls back to its plain form, so
// %d with a text still shows the text.
std::string FormatOne(const FmtArg::Value& v, const Directive& sp) {
  switch (sp.verb) {
    case 'v':
      if (sp.sharp) return Pad(GoSyntax(v), sp, false);
      // A double takes its shortest exact form unless a precision is given: %.3v of 3.14159 goes
      // through 'g' and gives 3.14.
      if (auto d = std::get_if<double>(&v); d && sp.prec >= 0) return Pad(FormatFloat(*d, sp, 'g'), sp, true);
      return Pad(Plain(v), sp, std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v));
    case 's':
      if (auto s = std::get_if<std::string>(&v); s && sp.prec >= 0) {
        // precision truncates to that many characters
        std::string t;
        int n = 0;
        for (size_t i = 0; i < s->size(); ++i) {
          unsigned char c = (*s)[i];
          if ((c & 0xC0) != 0x80) {
            // Tested at lead bytes only, so the continuation bytes of the last kept character are
            // still copied: "%.2s" of "aéb" gives "aé", three bytes.
            if (n == sp.prec) break;
            ++n;
          }
          t.push_back(static_cast<char>(c));
        }
        return Pad(t, sp, false);
      }
      return Pad(Plain(v), sp, false);
    case 'q': {
      if (auto s = std::get_if<std::string>(&v)) return Pad(sp.sharp ? QuoteBack(*s) : Quote(*s), sp, false);
      if (auto l = std::get_if<std::vector<std::string>>(&v)) {
        if (!sp.sharp) return Pad(JoinList(*l, true), sp, false);
        std::string out = "[";
        for (size_t i = 0; i < l->size(); ++i) {
          if (i) out += ' ';
          out += QuoteBack((*l)[i]);
        }
        return Pad(out + "]", sp, false);
      }
      // Other types are quoted in their plain form, so 5 prints as "5" with the quotes.
      return Pad(Quote(Plain(v)), sp, false);
    }
    case 't':
      return Pad(Plain(v), sp, false);
    // Doubles are cut toward zero (2.9 gives 2), and a Duration counts as nanoseconds. All number
    // forms land in s, so the sign and padding steps below treat them alike.
    case 'd': {
      std::string s;
      if (auto i = std::get_if<int64_t>(&v))
        s = std::to_string(*i);
      else if (auto u = std::get_if<uint64_t>(&v))
        s = std::to_string(*u);
      else if (auto d = std::get_if<double>(&v))
        s = std::to_string(static_cast<int64_t>(*d));
      else if (auto b = std::get_if<bool>(&v))
        s = *b ? "1" : "0";
      else if (auto du = std::get_if<Duration>(&v))
        s = std::to_string(du->ns);
      else
        return Pad(Plain(v), sp, false);
      // The sign must be in place before padding, so that Pad can put zeros behind it: 7 with
      // plus, zero and width 4 gives "+007". Plus takes precedence over the blank flag.
      if (sp.plus && s[0] != '-')
        s = "+" + s;
      else if (sp.space && s[0] != '-')
        s = " " + s;
      return Pad(s, sp, true);
    }
    case 'x':
    case 'X': {
      bool up = sp.verb == 'X';
      if (auto s = std::get_if<std::string>(&v)) return Pad(Hex(*s, up), sp, false);
      // Ample for a 64-bit value, which has at most sixteen hex digits.
      char buf[40];
      if (auto i = std::get_if<int64_t>(&v))
        std::snprintf(buf, sizeof buf, up ? "%llX" : "%llx", static_cast<unsigned long long>(*i));
      else if (auto u = std::get_if<uint64_t>(&v))
        std::snprintf(buf, sizeof buf, up ? "%llX" : "%llx", static_cast<unsigned long long>(*u));
      else
        return Pad(Plain(v), sp, false);
      return Pad(buf, sp, true);
    }
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      // Integers and durations (as nanoseconds) are converted to double, so values beyond 2^53 may
      // be rounded.
      double d = 0;
      if (auto x = std::get_if<double>(&v))
        d = *x;
      else if (auto i = std::get_if<int64_t>(&v))
        d = static_cast<double>(*i);
      else if (auto u = std::get_if<uint64_t>(&v))
        d = static_cast<double>(*u);
      else if (auto du = std::get_if<Duration>(&v))
        d = static_cast<double>(du->ns);
      else
        return Pad(Plain(v), sp, false);
      return Pad(FormatFloat(d, sp, sp.verb == 'F' ? 'f' : sp.verb), sp, true);
    }
    // An unknown verb appears in the output together with its value: %y with 5 gives "%!y(5)".
    default:
      return std::string("%!") + sp.verb + "(" + Plain(v) + ")";
  }
}

}  // namespace

// The continue statements inside the switch go on with the outer loop, so only bytes without a
// named escape reach the checks below it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Keep a well-formed multi-byte sequence as it is; escape stray bytes.
    int len = (c >= 0xF0 && c < 0xF8) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 0;
    // The lead byte only suggests a length; the sequence must also end inside the text and consist
    // of continuation bytes. A 0xC3 as last byte suggests 2, runs past the end and is written as
    // \xc3.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      // The loop's own ++i adds the last step to the byte after the sequence.
      i += len - 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Back-quoted text has no escapes, so a single unsuitable byte sends the whole text to Quote. A
// tab is let through as it is.
std::string QuoteBack(std::string_view s) {
  for (unsigned char c : s)
    if (c == '`' || (c < 0x20 && c != '\t') || c == 0x7f) return Quote(s);
  return "`" + std::string(s) + "`";
}

std::string ShortestDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed form is used only from 1e-6 to below 1e21, which keeps it to about 25 characters, so
  // to_chars cannot run out of room and r.ec needs no check.
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is kept out of this branch; being below 1e-6 it would otherwise print as "0e+0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // e-07 -> e-7, e+21 -> e+21
    auto e = s.find('e');
    // The exponent has at least two digits after its sign, so at most one zero leads; 1e-100 has
    // none and stays.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Here i stands on the current character, j runs ahead over one placeholder, and argi is the next
// argument to use. Mistakes in the format become marker text in the output, since there is no
// error result. "%-5d|" with 42 gives "42   |".
std::string Sprintf(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    size_t j = i + 1;
    // Flags may come in any order and repeat. A leading 0 is a flag, not a width digit: "%05d"
    // gives zero and width 5.
    for (; j < fmt.size(); ++j) {
      char f = fmt[j];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == ' ')
        sp.space = true;
      else
        break;
    }
    // The width argument comes before the value: "%*d" with 6 and 42 gives four blanks and 42. A
    // non-integer here is used up as well but leaves the width unset.
    if (j < fmt.size() && fmt[j] == '*') {
      if (argi < args.size()) {
        if (auto p = std::get_if<int64_t>(&args[argi].value()))
          sp.width = static_cast<int>(*p);
        else if (auto q = std::get_if<uint64_t>(&args[argi].value()))
          sp.width = static_cast<int>(*q);
        ++argi;
      }
      ++j;
    } else {
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        // The unset -1 is replaced by 0 at the first digit, so "12" builds up as 1, then 12.
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[j] - '0');
        ++j;
      }
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      // A point without digits means precision 0, so "%.f" of 2.7 prints 3.
      sp.prec = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[j] - '0');
        ++j;
      }
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[j];
    // Set before the branches below, as they may continue the loop, whose ++i then steps past the
    // verb.
    i = j;
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const FmtArg::Value& v = args[argi++].value();
    // A text in its plain form, unpadded and uncut, goes in as it is.
    if ((sp.verb == 's' || (sp.verb == 'v' && !sp.sharp)) && sp.width < 0 && sp.prec < 0) {
      // Gives the same text as FormatOne would, without the copies made on that way.
      if (auto text = std::get_if<std::string>(&v)) {
        out += *text;
        continue;
      }
    }
    out += FormatOne(v, sp);
  }
  return out;
}

}  // namespace vesk
