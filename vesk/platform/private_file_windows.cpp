// Owner-only files and folders on Windows: a protected access list (no inherited entries) that
// grants SYSTEM and the Administrators group full control, as the service runs as SYSTEM and
// administrators edit the configuration.
#include "vesk/platform/windows_util.h"  // windows.h, before the headers that build on it

#include <sddl.h>

#include <cstring>
#include <filesystem>

#include "vesk/base/format.h"
#include "vesk/platform/private_file.h"

namespace vesk::platform {

namespace {

// P: protected (nothing inherited); OICI: folders pass the entries on to what they hold.
constexpr const wchar_t* kFileAcl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr const wchar_t* kFolderAcl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Error Fail(const std::string& op, const std::string& path, DWORD code) {
  return Error(Format("%s %s: %s", op, path, std::strerror(win::ErrnoOf(code))));
}

// A security descriptor built from its text form, freed on every way out.
class Descriptor {
 public:
  explicit Descriptor(const wchar_t* sddl) {
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr);
  }
  ~Descriptor() {
    if (sd_) ::LocalFree(sd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  SECURITY_ATTRIBUTES* attributes() {
    if (!sd_) return nullptr;
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
    return &sa_;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace

Error CreatePrivateFile(const std::string& path, std::string_view data) {
  Descriptor sd(kFileAcl);
  if (!sd.attributes()) return Fail("create", path, ::GetLastError());
  std::wstring wide = win::Widen(path);
  win::Handle file(
      ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, sd.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Fail("create", path, ::GetLastError());
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD part = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD wrote = 0;
    if (!::WriteFile(file.get(), p, part, &wrote, nullptr) || wrote == 0) {
      DWORD code = ::GetLastError();
      file.Reset();
      ::DeleteFileW(wide.c_str());
      return Fail("write", path, code);
    }
    p += wrote;
    left -= wrote;
  }
  return Error();
}

Error CreatePrivateFolders(const std::string& path) {
  if (path.empty()) return Error();
  Descriptor sd(kFolderAcl);
  if (!sd.attributes()) return Fail("mkdir", path, ::GetLastError());
  std::filesystem::path p(win::Widen(path));
  std::filesystem::path partial;
  for (const auto& part : p) {
    partial /= part;
    if (part.empty() || part == partial.root_path() || part == partial.root_name() || part == partial.root_directory())
      continue;
    if (!::CreateDirectoryW(partial.c_str(), sd.attributes())) {
      DWORD code = ::GetLastError();
      if (code != ERROR_ALREADY_EXISTS) return Fail("mkdir", win::Narrow(partial.wstring()), code);
    }
  }
  return Error();
}

std::optional<std::string> ModeWhenOthersRead(const std::string&) { return std::nullopt; }

}  // namespace vesk::platform
