// Helpers shared by the Windows files of this layer: UTF-8 <-> UTF-16 conversion and errors
// from system error codes. Not part of the layer's interface. Safe from any thread.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "vesk/base/error.h"

namespace vesk::platform::win {

std::wstring Widen(const std::string& s);
std::string Narrow(const std::wstring& s);
std::string Narrow(const wchar_t* s, size_t n);

// The system's text for `code`, without the trailing line end.
std::string SystemMessage(DWORD code);
// `what` and the system's text for `code`: "cannot open x: Access is denied."
Error SystemError(const std::string& what, DWORD code);

// The errno value closest to a system error code (ENOENT for a missing file, ...).
int ErrnoOf(DWORD code);

// Owns a kernel handle; closes it on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

}  // namespace vesk::platform::win
