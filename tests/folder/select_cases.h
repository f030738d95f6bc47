// One table for the rule that decides which files of a folder are copied, run through the
// watcher's filter and through the checker's walk: both must take exactly the same files.
#pragma once

#include <string>
#include <vector>

namespace vesk::test {

inline const std::vector<std::string> kSelectFilePatterns = {"*.txt", "sub/*.bin", "keep/**"};
inline const std::vector<std::string> kSelectExcludePatterns = {"*.part", ".*.swp", "tmp/**", "**/cache/*", "draft*"};

struct SelectCase {
  const char* path;  // below the folder
  bool copied;
};

inline const std::vector<SelectCase> kSelectCases = {
    {"a.txt", true},
    {"sub/a.txt", true},      // no '/' in "*.txt": the base name counts, at any depth
    {"deep/er/a.txt", true},  //
    {"b.log", false},
    {"sub/a.bin", true},  // "sub/*.bin": the path below the folder
    {"a.bin", false},
    {"sub/deep/a.bin", false},  // a single star stays within one folder
    {"keep/x/y.dat", true},     // "**" crosses folders
    {"keep/z.part", false},     // excluded by base name
    {"keep/.a.swp", false},
    {"tmp/a.txt", false},     // "tmp/**": below tmp at the top only
    {"sub/tmp/a.txt", true},  //
    {"cache/a.txt", false},   // "**/" also matches no folder
    {"sub/cache/a.txt", false},
    {"sub/draft1.txt", false},
};

}  // namespace vesk::test
