/*
 * Holds what the removal and opening code of each system shares: the naming scheme for files set
 * aside, and two hooks that run just before an open or a rename. The setters and Call take one
 * mutex, so hooks can be swapped while other threads work.
 */
#include "vesk/platform/regular_file.h"

#include <mutex>
#include <random>

#include "vesk/base/format.h"
#include "vesk/platform/paths.h"

namespace vesk::platform {

namespace {

std::mutex hooks_mu;  // guards both hooks
std::function<void(const std::string&)> before_open;
std::function<void(const std::string&)> before_remove;

void Call(const std::function<void(const std::string&)>& hook, const std::string& path) {
  // Copied under the lock and run after it is released, so a hook may call the setters itself
  // without deadlocking.
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> lock(hooks_mu);
    fn = hook;
  }
  if (fn) fn(path);
}

}  // namespace

constexpr std::string_view kRemovalPrefix = ".vesk-removing-";

// Expects a name without its folder, since the prefix must stand at the very start.
bool IsRemovalName(std::string_view base_name) { return base_name.rfind(kRemovalPrefix, 0) == 0; }

void SetBeforeOpenForTest(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(hooks_mu);
  before_open = std::move(fn);
}

void SetBeforeRemoveForTest(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(hooks_mu);
  before_remove = std::move(fn);
}

namespace internal {
std::string RemovalName(const std::string& path) {
  std::random_device rd;
  // "d/a.txt" keeps "d/", and a bare name gets no folder. Staying in the same folder keeps the
  // later rename within one file system.
  const size_t slash = path.find_last_of(kPathSeparators);
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + std::string(kRemovalPrefix) + Format("%08x%08x", rd(), rd());
}
void BeforeOpen(const std::string& path) { Call(before_open, path); }
void BeforeRemove(const std::string& path) { Call(before_remove, path); }
}  // namespace internal

}  // namespace vesk::platform
