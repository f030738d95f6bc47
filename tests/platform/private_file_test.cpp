#include "vesk/platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/support.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>
#endif

namespace vesk::platform {
namespace {

using vesk::test::ReadFile;
using vesk::test::TempDir;

#if defined(_WIN32)
// The access list of `path` in its text form ("D:P(A;;FA;;;SY)..."), empty when unreadable.
std::string AclText(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  std::wstring wide(path.begin(), path.end());
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
    return {};
  LPSTR text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}
#endif

// Owner-only whatever the umask: the umask 0 a service manager may hand the agent included.
TEST(PrivateFile, CreatesOwnerOnlyFilesAndFolders) {
  TempDir dir;
  const std::string folder = dir / "state/deeper";
  const std::string file = folder + "/key.conf";
  mode_t old_mask = ::umask(0);
  Error made = CreatePrivateFolders(folder);
  Error wrote = !made.ok() ? Error() : CreatePrivateFile(file, "key = secret\n");
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_TRUE(wrote.ok()) << wrote.message();
  EXPECT_EQ(ReadFile(file), "key = secret\n");
#if defined(_WIN32)
  // Wine keeps no access list set on a file here: it answers with its default one (SYSTEM and
  // the user), so only a Windows system can show the list.
  if (test::RunningUnderWine()) GTEST_SKIP() << "Wine reports its default access list, not the one set";
  std::string acl = AclText(file);
  if (acl.empty()) GTEST_SKIP() << "this system reports no access list for files";
  EXPECT_EQ(acl, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
#else
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& f : {dir / "state", folder}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
  }
  EXPECT_EQ(ModeWhenOthersRead(file), std::nullopt);
  ::chmod(file.c_str(), 0640);
  EXPECT_EQ(ModeWhenOthersRead(file), "0640");
#endif
}

// An existing file (or a link planted where the file goes) is never written through.
TEST(PrivateFile, RefusesAnExistingPath) {
  TempDir dir;
  const std::string file = dir / "vesk.conf";
  vesk::test::WriteFile(file, "mine");
  Error err = CreatePrivateFile(file, "other");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ReadFile(file), "mine");
#if !defined(_WIN32)
  const std::string link = dir / "planted.conf";
  std::filesystem::create_symlink(dir / "elsewhere", link);
  EXPECT_FALSE(CreatePrivateFile(link, "other").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
#endif
}

}  // namespace
}  // namespace vesk::platform
