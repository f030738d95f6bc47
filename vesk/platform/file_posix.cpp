/*
 * Flushes a folder through a read-only descriptor and gets zeroed pages from an anonymous private
 * mapping.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vesk/platform/file.h"

namespace vesk::platform {

void SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

void HideFile(const std::string&) {}

char* MapPages(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, not null, so it is translated for callers.
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void UnmapPages(char* data, size_t size) { ::munmap(data, size); }

}  // namespace vesk::platform
