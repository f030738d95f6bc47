#include "vesk/platform/regular_file.h"

#include <mutex>

namespace vesk::platform {

namespace {

std::mutex hooks_mu;  // guards both hooks
std::function<void(const std::string&)> before_open;
std::function<void(const std::string&)> before_remove;

void Call(const std::function<void(const std::string&)>& hook, const std::string& path) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> lock(hooks_mu);
    fn = hook;
  }
  if (fn) fn(path);
}

}  // namespace

bool IsRemovalName(std::string_view base_name) { return base_name.rfind(".vesk-removing-", 0) == 0; }

void SetBeforeOpenForTest(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(hooks_mu);
  before_open = std::move(fn);
}

void SetBeforeRemoveForTest(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(hooks_mu);
  before_remove = std::move(fn);
}

namespace internal {
void BeforeOpen(const std::string& path) { Call(before_open, path); }
void BeforeRemove(const std::string& path) { Call(before_remove, path); }
}  // namespace internal

}  // namespace vesk::platform
