// Error is the failure half of an operation's result: empty means success.
// Values are plain data; any thread may use its own copies.
#pragma once

#include <string>
#include <utility>

namespace vesk {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : set_(true), message_(std::move(message)) {}

  // True when this holds a failure.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }

 private:
  bool set_ = false;
  std::string message_;
};

// A value together with the error that may have prevented it.
template <typename T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return err.ok(); }
};

}  // namespace vesk
