// The identity of a file's content: what tells one version of a file from another without
// reading it. Plain values; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "vesk/platform/file_stamp.h"

namespace vesk {

// The device and inode (on Windows the volume and the file's index), the size, and the
// modification and change times in nanoseconds.
using FileIdentity = platform::FileStamp;
// The identity of the file at `path`, whose status `st` was just read.
FileIdentity IdentityOf(const std::string& path, const struct stat& st);

}  // namespace vesk
