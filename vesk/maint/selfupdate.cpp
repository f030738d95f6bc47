// The self-update client's run: update folder, next-check time, writability probe, the
// information document, a bsdiff patch or the full gzip executable, SHA-256 check, the swap.
#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "vesk/base/format.h"
#include "vesk/maint/bsdiff.h"
#include "vesk/maint/update.h"
#include "vesk/maint/update_fetch.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Replaces the installed executable with the newest release found at the update endpoint. Run
// prepares an update folder, proves that the executable's folder takes new files, reads the
// current executable and fetches the information document, whose version and SHA-256 digest it
// keeps in info_ for the caller. It first tries a patch against the current bytes and falls back
// to the full compressed executable; either result must match the digest before Swap sees it. Swap
// then writes the new file beside the old one and exchanges them by renames, putting the old one
// back if the second rename fails.
std::string ErrnoText(const std::string& op, const std::string& path, int e) {
  return Format("%s %s: %s", op, path, std::strerror(e));
}

// Writes the whole file with `mode` (before the process's file-creation mask), flushed to disk
// when `sync`. Leaves a partial file behind on failure; the caller decides what to remove.
Error WriteWholeFile(const std::string& path, std::string_view bytes, int mode, bool sync) {
#if defined(_WIN32)
  (void)mode;
  (void)sync;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Error(ErrnoText("open", path, errno));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers its output, so a full disk may only show when close flushes it; the state
  // is therefore tested after the close.
  f.close();
  if (!f) return Error(ErrnoText("write", path, errno));
  return Error();
#else
  // The mode counts only when the call creates the file; an existing one is emptied and keeps its
  // permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error(ErrnoText("open", path, errno));
  size_t done = 0;
  // One write may take fewer bytes than offered: if 4096 of 10000 are accepted, the next call
  // starts at offset 4096 with 5904 left.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it and the loop cannot spin
      // forever.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return Error(ErrnoText("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error(ErrnoText("sync", path, e));
  }
  if (::close(fd) != 0) return Error(ErrnoText("close", path, errno));
  return Error();
#endif
}

// Flushes the folder's own entries, so that the renames in it survive a power loss. Failures are
// ignored: by the time Swap calls this, the new executable is already in place.
void SyncFolder(const std::string& dir) {
#if !defined(_WIN32)
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#else
  (void)dir;
#endif
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(ErrnoText("open", path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // For an empty file the insertion sets the fail bit on ss, not on in, so the result is an empty
  // string and no error.
  if (in.bad()) return Error(ErrnoText("read", path, errno));
  return ss.str();
}

Error RenameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Error(Format("rename %s %s: %s", from, to, ec.message()));
  return Error();
}

// The previous executable could not be removed (Windows keeps the running file): hide it.
void HideFile(const std::string& path) {
#if defined(_WIN32)
  std::wstring w = fs::path(path).wstring();
  ::SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_HIDDEN);
#else
  (void)path;  // its name starts with a dot already
#endif
}

// Run compares an error's text with this constant to choose its log line, so the patch step must
// build its error from this same constant.
const char* kHashMismatch = "new file hash mismatch after patch";

}  // namespace

// Success does not always mean that something was installed: a "dev" build, an unwritable cktime
// and an unchanged version all return no error. In the first two cases Info() stays empty, which
// is how Update tells them apart.
Error SelfUpdater::Run() {
  using namespace update_detail;
  info_ = UpdateInfo{};
  const UpdateOptions& o = options_;
  auto log_error = [&](const std::string& line) {
    if (o.log_error) o.log_error(line);
  };
  bool logged = false;
  auto fail = [&](Error err) {
    // Failures the steps below did not report themselves still reach the operator.
    if (!logged) log_error("update: " + err.message());
    return err;
  };

  if (o.executable.empty()) return fail(Error("cannot find the path of the running executable"));
  fs::path exe(o.executable);
  std::string dir = exe.parent_path().string();
  std::string name = exe.filename().string();

  std::error_code ec;
  // An existing folder is no error here. It has to exist before cktime is written into it.
  fs::create_directories(exe.parent_path() / "update", ec);
  if (ec) return fail(Error(Format("mkdir %s: %s", (exe.parent_path() / "update").string(), ec.message())));

  if (o.current_version == "dev") return Error();

  // Next check in a day plus up to another day. Only a note for the operator: checks are forced.
  {
    std::random_device rd;
    // The jitter is 0 to 86399 seconds, so the noted time lies from 24 hours to one second short
    // of 48 hours ahead; a draw of 3600 gives 25 hours.
    std::uniform_int_distribution<long> jitter(0, 24 * 3600 - 1);
    auto next = std::chrono::system_clock::now() + std::chrono::hours(24) + std::chrono::seconds(jitter(rd));
    std::string when = Rfc3339Local(std::chrono::system_clock::to_time_t(next));
    if (!WriteWholeFile((exe.parent_path() / "update" / "cktime").string(), when, 0644, false).ok()) return Error();
  }

  std::string new_path = (exe.parent_path() / Format(".%s.new", name)).string();
  // An empty file under the name Swap will use shows, before anything is downloaded, that the
  // folder accepts new files; the renames need that as well.
  if (Error err = WriteWholeFile(new_path, "", 0666, false); !err.ok()) return fail(err);
  fs::remove(new_path, ec);
  if (ec) return fail(Error(Format("remove %s: %s", new_path, ec.message())));

  auto old_bytes = ReadWholeFile(o.executable);
  if (!old_bytes.ok()) return fail(old_bytes.error());

  std::string info_url = InfoUrl(o.endpoint, o.command_name);
  auto info_doc = HttpGet(info_url);
  if (!info_doc.ok()) return fail(info_doc.error());
  if (info_doc.value().status != 200)
    return fail(Error(Format("bad http status from %s: %v", info_url, info_doc.value().status_text)));
  auto info = DecodeInfo(info_doc.value().body);
  if (!info.ok()) return fail(info.error());
  info_ = info.value();
  // The digest is compared as 32 raw bytes; a 64-character hex text would be refused here.
  if (info_.Sha256.size() != 32) return fail(Error("bad cmd hash in info"));
  // Only equality is tested. info_ is already filled, so the caller still sees the version.
  if (info_.Version == o.current_version) return Error();

  const std::string platform = QueryEscape(UpdatePlatformKey());
  const std::string command = QueryEscape(o.command_name);
  std::string new_bytes;
  bool have_new = false;

  // A patch from this version to the new one.
  {
    // For version 1.2 going to 1.3 the path after the endpoint is vesk/1.2/1.3/ and the platform
    // key.
    std::string url =
        o.endpoint + command + "/" + QueryEscape(o.current_version) + "/" + QueryEscape(info_.Version) + "/" + platform;
    Error err;
    auto patch = HttpGet(url);
    if (!patch.ok()) {
      err = patch.error();
    } else if (patch.value().status != 200) {
      err = Error(Format("bad http status from %s: %v", url, patch.value().status_text));
    } else {
      // The patch is applied to the bytes read from disk, and the digest is taken of the result,
      // so a patch made for a different build of the same version is caught here.
      auto applied = ApplyBsdiffPatch(old_bytes.value(), patch.value().body);
      if (!applied.ok()) {
        err = applied.error();
      } else if (Sha256(applied.value()) != info_.Sha256) {
        err = Error(kHashMismatch);
      } else {
        new_bytes = std::move(applied.value());
        have_new = true;
      }
    }
    // Neither case ends the run: have_new stays false and the full download follows.
    if (err.message() == kHashMismatch) {
      log_error("update: hash mismatch from patched binary");
    } else if (!err.ok()) {
      log_error("update: patching binary, " + err.message());
    }
  }

  // Else the whole new executable.
  if (!have_new) {
    std::string url = o.endpoint + command + "/" + QueryEscape(info_.Version) + "/" + platform + ".gz";
    Error err;
    auto full = HttpGet(url);
    if (!full.ok()) {
      err = full.error();
    } else if (full.value().status != 200) {
      err = Error(Format("bad http status from %s: %v", url, full.value().status_text));
    } else {
      // The digest covers the unpacked executable, not the .gz body, so unpacking comes first.
      auto plain = Gunzip(full.value().body);
      if (!plain.ok()) {
        err = plain.error();
      } else if (Sha256(plain.value()) != info_.Sha256) {
        log_error("update: hash mismatch from full binary");
        logged = true;
        return Error(kHashMismatch);
      } else {
        new_bytes = std::move(plain.value());
      }
    }
    if (!err.ok()) {
      log_error("update: fetching full binary, " + err.message());
      logged = true;
      return err;
    }
  }

  if (Error err = Swap(new_bytes); !err.ok()) return fail(err);
  return Error();
}

Error SelfUpdater::Swap(const std::string& new_bytes) {
  fs::path exe(options_.executable);
  std::string dir = exe.parent_path().string();
  std::string name = exe.filename().string();
  std::string new_path = (exe.parent_path() / Format(".%s.new", name)).string();
  std::string old_path = (exe.parent_path() / Format(".%s.old", name)).string();

  std::error_code ec;
  // Synced before any rename, so that the executable's name never points to contents that have not
  // reached the disk.
  if (Error err = WriteWholeFile(new_path, new_bytes, 0755, true); !err.ok()) {
    fs::remove(new_path, ec);
    return err;
  }
  fs::remove(old_path, ec);
  // Windows refuses to overwrite a running executable but lets it be renamed, so the old file is
  // moved aside first.
  if (Error err = RenameFile(options_.executable, old_path); !err.ok()) {
    fs::remove(new_path, ec);
    return err;
  }
  if (Error err = RenameFile(new_path, options_.executable); !err.ok()) {
    // Puts the old executable back under its name. If that fails too, both messages are returned
    // and the old file remains at old_path.
    if (Error back = RenameFile(old_path, options_.executable); !back.ok())
      return Error(Format("update and recovery errors: %q %q", err.message(), back.message()));
    return err;
  }
  SyncFolder(dir);
  fs::remove(old_path, ec);
  if (ec || fs::exists(old_path)) HideFile(old_path);
  return Error();
}

}  // namespace vesk
