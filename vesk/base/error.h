// Error: why an operation failed, as a code a caller can test and the message the agent logs.
// An empty Error means success. Result<T>: either a value or an error, never both; a caller
// that needs what was gathered before a failure gets it through a type made for that (see
// the store's listing), not through a half-filled Result.
// Values are plain data; any thread may use its own copies.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vesk {

// What went wrong, coarse enough for callers to decide what to do next. The message carries
// the detail for the log.
enum class ErrorCode {
  kOk = 0,
  kUnknown,       // no finer code known
  kNotFound,      // the object, container, file or key does not exist
  kUnauthorized,  // credentials refused or token no longer valid
  kConflict,      // precondition failed, already exists, busy
  kCorrupted,     // hash mismatch, damaged data
  kTimeout,       // a time limit ran out
  kTransport,     // the network failed before an answer
  kInvalidInput,  // a value the operation cannot accept
  kIo,            // a local read, write or file-system call failed
  kUnsupported,   // not possible here (platform, protocol)
};

// The code's name, e.g. "not found" (for tests and debug lines).
const char* ErrorCodeName(ErrorCode code);

class Error {
 public:
  Error() = default;
  // An error without a finer code.
  explicit Error(std::string message) : code_(ErrorCode::kUnknown), message_(std::move(message)) {}
  Error(ErrorCode code, std::string message)
      : code_(code == ErrorCode::kOk ? ErrorCode::kUnknown : code), message_(std::move(message)) {}
  // Also keeps the HTTP status of the answer that caused it (0: none).
  Error(ErrorCode code, std::string message, int http_status) : Error(code, std::move(message)) {
    http_status_ = http_status;
  }

  // True when this holds no failure: the one test of success.
  bool ok() const { return code_ == ErrorCode::kOk; }
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  int http_status() const { return http_status_; }

  bool IsNotFound() const { return code_ == ErrorCode::kNotFound; }
  bool IsUnauthorized() const { return code_ == ErrorCode::kUnauthorized; }
  bool IsConflict() const { return code_ == ErrorCode::kConflict; }
  bool IsCorrupted() const { return code_ == ErrorCode::kCorrupted; }
  bool IsTimeout() const { return code_ == ErrorCode::kTimeout; }
  bool IsTransport() const { return code_ == ErrorCode::kTransport; }
  bool IsInvalidInput() const { return code_ == ErrorCode::kInvalidInput; }
  bool IsIo() const { return code_ == ErrorCode::kIo; }
  bool IsUnsupported() const { return code_ == ErrorCode::kUnsupported; }

 private:
  ErrorCode code_ = ErrorCode::kOk;
  std::string message_;
  int http_status_ = 0;
};

// Ends the process after printing which error value() was asked on: reading the value of a
// failed Result is a programming error, never a runtime path.
[[noreturn]] void DieOnValueOfError(const Error& error);

// A value or the error that prevented it. ok() tells which; value() and -> on an error stop the
// process (DieOnValueOfError), so callers test ok() first and read a failure through error().
template <typename T>
class [[nodiscard]] Result {
 public:
  // A value (implicit, so `return value;` works).
  template <typename U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : value_(std::forward<U>(value)) {}
  // An error (implicit, so `return Error(...);` works). An empty error becomes kUnknown.
  Result(Error error) : error_(std::move(error)) {
    if (error_.ok()) error_ = Error(ErrorCode::kUnknown, "unknown error");
  }

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  // From a temporary the value is moved out, so `for (auto& x : f().value())` is safe.
  T value() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }

 private:
  T& Checked() {
    if (!error_.ok()) DieOnValueOfError(error_);
    return *value_;
  }
  const T& Checked() const {
    if (!error_.ok()) DieOnValueOfError(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace vesk
