/*
 * Maps the per-system file calls onto Win32 attributes and virtual memory.
 */
#include "vesk/platform/windows_util.h"

#include "vesk/platform/file.h"

namespace vesk::platform {

void SyncFolder(const std::string&) {}

void HideFile(const std::string& path) { ::SetFileAttributesW(win::Widen(path).c_str(), FILE_ATTRIBUTE_HIDDEN); }

char* MapPages(size_t size) {
  return static_cast<char*>(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

// MEM_RELEASE requires a size of 0 and frees the whole reservation.
void UnmapPages(char* data, size_t) { ::VirtualFree(data, 0, MEM_RELEASE); }

}  // namespace vesk::platform
