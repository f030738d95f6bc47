// Symbolic links planted in a watched folder by root, some given to another user: for the
// tests of which links the folder service follows. POSIX only (chown, symlink): on Windows
// PlantLinks plants nothing and fails, and the tests that call it skip there first.
#pragma once

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "tests/folder/folder_fixture.h"

namespace vesk::test {

// A symbolic link planted in a watched folder: `followed` tells whether the agent may read
// through it (its target lies inside the folder, or the link and its target share an owner).
struct PlantedLink {
  std::string name;     // below the folder
  std::string target;   // resolved
  std::string content;  // of the target
  bool followed;
};

#if !defined(_WIN32)
// The user id of "nobody", the other user of the link tests.
inline uid_t NobodyUid() {
  const struct passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// Plants four links in `folder` (as root, which owns the test's files): to root's file in
// `outside` (same owner: followed); to nobody's file there (another user's: skipped); a link
// owned by nobody to root's file (planted by another user: skipped); to nobody's file inside the
// folder (followed). False when a file cannot be made or given away.
#endif

inline bool PlantLinks(const std::string& folder, const std::string& outside, std::vector<PlantedLink>* links) {
#if defined(_WIN32)
  (void)folder, (void)outside, (void)links;
  return false;
#else
  const uid_t nobody = NobodyUid();
  const std::string rootfile = RealPath(outside) + "/root-secret.txt", nobodyfile = RealPath(outside) + "/nobody.txt",
                    inside = folder + "/inside.dat";
  WriteFile(rootfile, "root's secret");
  WriteFile(nobodyfile, "nobody's file");
  WriteFile(inside, "inside the folder");
  if (::chown(nobodyfile.c_str(), nobody, nobody) != 0 || ::chown(inside.c_str(), nobody, nobody) != 0) return false;
  *links = {{"same-owner.txt", rootfile, "root's secret", true},
            {"other-owner.txt", nobodyfile, "nobody's file", false},
            {"planted.txt", rootfile, "root's secret", false},
            {"inside.txt", inside, "inside the folder", true}};
  for (const PlantedLink& l : *links)
    if (::symlink(l.target.c_str(), (folder + "/" + l.name).c_str()) != 0) return false;
  return ::lchown((folder + "/planted.txt").c_str(), nobody, nobody) == 0;
#endif
}

}  // namespace vesk::test
