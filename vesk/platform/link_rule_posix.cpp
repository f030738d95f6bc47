// The link rule on POSIX systems: the link's own owner (lstat) against its final target's
// (stat of the resolved path).
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "vesk/base/format.h"
#include "vesk/platform/link_rule.h"

namespace vesk::platform {

namespace {

std::string Resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

bool Inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

LinkVerdict JudgeLink(const std::string& path, const std::string& root) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {};
  const std::string target = Resolved(path);
  struct stat st {};
  if (target.empty() || ::stat(target.c_str(), &st) != 0) return {};
  // The folder's own path resolved, in case the caller's is not.
  std::string real_root = Resolved(root);
  if (real_root.empty()) real_root = root;
  if (Inside(target, real_root)) return {};
  if (link.st_uid == st.st_uid) return {};
  return {false, Format("its target %s lies outside the folder and belongs to user %d, the link to user %d", target,
                        static_cast<int64_t>(st.st_uid), static_cast<int64_t>(link.st_uid))};
}

}  // namespace vesk::platform
