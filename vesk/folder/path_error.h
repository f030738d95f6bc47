// The text of a failed file-system call as the folder service logs it. Pure function; safe
// from any thread.
#pragma once

#include <string>

namespace vesk {

// "<op> <path>: <reason>" with the system's reason in lower case, e.g.
// "stat /data/a.txt: no such file or directory".
std::string PathError(const char* op, const std::string& path, int err);

}  // namespace vesk
