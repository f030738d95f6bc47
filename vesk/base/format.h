// Printf-style formatting with the placeholders used in the agent's messages:
// %s %d %v %t %q %#q %#v %x %f %% with flags (- + # 0 blank), width and precision.
// %v prints a value in its plain form: texts unchanged, booleans as true/false, lists as
// "[a b]", header maps as "map[k:v]", durations as 1h2m3.5s / 2.5s / 1.5ms.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vesk/base/duration.h"
#include "vesk/base/error.h"

namespace vesk {

// Header names map to values; used for request and response headers.
using StringMap = std::map<std::string, std::string>;

// Marker for a value that prints as "<nil>" (an absent response, for example).
struct Nil {};

class FmtArg {
 public:
  using Value =
      std::variant<std::string, int64_t, uint64_t, double, bool, Duration, std::vector<std::string>, StringMap, Nil>;

  FmtArg(const char* s) : v_(s ? std::string(s) : std::string()) {}
  FmtArg(const std::string& s) : v_(s) {}
  FmtArg(std::string_view s) : v_(std::string(s)) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(float d) : v_(static_cast<double>(d)) {}
  FmtArg(Duration d) : v_(d) {}
  FmtArg(const std::vector<std::string>& l) : v_(l) {}
  FmtArg(const StringMap& m) : v_(m) {}
  FmtArg(Nil) : v_(Nil{}) {}
  FmtArg(const Error& e) : v_(e.ok() ? Value(Nil{}) : Value(e.message())) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T i) {
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<int64_t>(i);
    else
      v_ = static_cast<uint64_t>(i);
  }

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats `fmt` with `args`. Missing arguments print as "%!v(MISSING)", extra ones are ignored.
std::string Sprintf(std::string_view fmt, const std::vector<FmtArg>& args);

template <typename... A>
std::string Format(std::string_view fmt, const A&... a) {
  return Sprintf(fmt, std::vector<FmtArg>{FmtArg(a)...});
}

// Go's strconv.Quote: double-quoted with escapes for control and non-printable characters.
std::string Quote(std::string_view s);
// Back-quoted when the text has no back-quote and no control characters, else Quote.
std::string QuoteBack(std::string_view s);
// Shortest decimal form that reads back to the same double (Go's 'g' with precision -1 style,
// but without an exponent between 1e-6 and 1e21, as JSON encoders write numbers).
std::string ShortestDouble(double d);

}  // namespace vesk
