/*
 * Gives error codes their text and ends the process when the value of a failed Result is read.
 */
#include "vesk/base/error.h"

#include <cstdio>
#include <cstdlib>

namespace vesk {

const char* ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kOk:
      return "ok";
    case ErrorCode::kUnknown:
      return "unknown";
    case ErrorCode::kNotFound:
      return "not found";
    case ErrorCode::kUnauthorized:
      return "unauthorized";
    case ErrorCode::kConflict:
      return "conflict";
    case ErrorCode::kCorrupted:
      return "corrupted";
    case ErrorCode::kTimeout:
      return "timeout";
    case ErrorCode::kTransport:
      return "transport";
    case ErrorCode::kInvalidInput:
      return "invalid input";
    case ErrorCode::kIo:
      return "i/o";
    case ErrorCode::kUnsupported:
      return "unsupported";
  }
  // Reached only by a number outside the enumerators; having no default case lets compilers warn
  // when a new code is not listed.
  return "unknown";
}

void DieOnValueOfError(const Error& error) {
  std::fprintf(stderr, "Result::value() called on an error (%s): %s\n", ErrorCodeName(error.code()),
               error.message().c_str());
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace vesk
