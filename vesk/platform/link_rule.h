// Which symbolic links inside a watched folder the agent follows. The agent runs as root (or
// SYSTEM); whoever can write into a watched folder could otherwise link any file of the machine
// into it and have it uploaded. A link is followed when its target lies inside the folder, or
// when the link and its target have the same owner (the rule web servers call "symlinks if
// owner match"). Pure function over the file system; safe from any thread.
#pragma once

#include <string>

namespace vesk::platform {

struct LinkVerdict {
  bool follow = true;  // false: leave the entry out
  std::string reason;  // why it is left out (empty when followed)
};

// The verdict for `path`, an entry below the resolved folder `root`. Entries that are no link,
// and links whose target cannot be resolved (the caller's own status query reports those), are
// followed. Windows: links are followed (creating one needs an administrator's right there).
LinkVerdict JudgeLink(const std::string& path, const std::string& root);

}  // namespace vesk::platform
