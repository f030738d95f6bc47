// The link rule on Windows: creating a symbolic link needs an administrator's right (or
// developer mode), so a link in a watched folder was put there by someone trusted: followed.
#include "vesk/platform/link_rule.h"

namespace vesk::platform {

LinkVerdict JudgeLink(const std::string&, const std::string&) { return {}; }

}  // namespace vesk::platform
