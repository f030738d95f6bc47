// The executable's embedded files: one gzip-compressed configuration template reached through
// a small asset table. Read-only data; every function is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "vesk/base/error.h"

namespace vesk {

// File information of an embedded file.
class bindataFileInfo {
 public:
  bindataFileInfo() = default;
  bindataFileInfo(std::string name, int64_t size, uint32_t mode, std::chrono::system_clock::time_point modTime)
      : name_(std::move(name)), size_(size), mode_(mode), modTime_(modTime) {}
  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  uint32_t Mode() const { return mode_; }
  std::chrono::system_clock::time_point ModTime() const { return modTime_; }
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }

 private:
  std::string name_;
  int64_t size_ = 0;
  uint32_t mode_ = 0;
  std::chrono::system_clock::time_point modTime_;
};

// An embedded file: its decompressed bytes and its file information.
struct asset {
  std::string bytes;
  bindataFileInfo info;
};

using AssetAccessor = std::function<Result<asset>()>;
using AssetTable = std::map<std::string, AssetAccessor>;

// Decompressed bytes of the named embedded file. Backslashes in `name` count as slashes.
// Errors: "Asset %s not found", "Asset %s can't read by error: %v".
[[nodiscard]] Result<std::string> Asset(const std::string& name);

// Asset over a given table (the process's table has the single entry "tmpl/vesk.conf").
[[nodiscard]] Result<std::string> AssetFrom(const AssetTable& table, const std::string& name);

// Gunzips a stored asset. Errors: "Read %q: %v" with `name`.
[[nodiscard]] Result<std::string> bindataRead(const std::string& stored, const std::string& name);

// The stored (compressed) template and its accessor.
std::string tmplVeskConfBytes();
[[nodiscard]] Result<asset> tmplVeskConf();

}  // namespace vesk
