// SelfUpdater (vesk/maint/update.h), the self-update client's run: update folder, next-check time, writability probe,
// the information document (and its signature), a bsdiff patch or the full gzip executable, size and
// SHA-256 checks, the swap.
#include "vesk/maint/update.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>

#include "vesk/base/format.h"
#include "vesk/base/gzip.h"
#include "vesk/base/time.h"
#include "vesk/maint/bsdiff.h"
#include "vesk/maint/update_fetch.h"
#include "vesk/platform/exe_swap.h"
#include "vesk/platform/file.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

const char* kHashMismatch = "new file hash mismatch after patch";

using update_detail::DecodeInfo;
using update_detail::HttpGet;
using update_detail::InfoUrl;
using update_detail::MaxNewExecutableSize;
using update_detail::Sha256;
using update_detail::VerifyInfoSignature;
using LogError = std::function<void(const std::string&)>;

// Notes the next check, a day plus up to another day from now, in <folder>/update/cktime. Only
// a note for the operator: checks are forced. False when it cannot be written.
bool NoteNextCheck(const fs::path& exe) {
  std::random_device rd;
  std::uniform_int_distribution<long> jitter(0, 24 * 3600 - 1);
  auto next = std::chrono::system_clock::now() + std::chrono::hours(24) + std::chrono::seconds(jitter(rd));
  std::string when = Rfc3339Local(std::chrono::system_clock::to_time_t(next));
  return platform::WriteFile((exe.parent_path() / "update" / "cktime").string(), when, 0644, false).ok();
}

// The executable's folder takes new files: an empty ".<name>.new" is written and removed.
Error ProbeWritable(const fs::path& exe) {
  std::string new_path = (exe.parent_path() / Format(".%s.new", exe.filename().string())).string();
  if (Error err = platform::WriteFile(new_path, "", 0666, false); !err.ok()) return err;
  std::error_code ec;
  fs::remove(new_path, ec);
  if (ec) return Error(Format("remove %s: %s", new_path, ec.message()));
  return Error();
}

// The newest release's information document; with a release key, only when its signature
// verifies.
Result<UpdateInfo> FetchInfo(const UpdateOptions& o) {
  std::string info_url = InfoUrl(o.endpoint, o.command_name);
  auto info_doc = HttpGet(info_url);
  if (!info_doc.ok()) return info_doc.error();
  if (info_doc.value().status != 200)
    return Error(Format("bad http status from %s: %v", info_url, info_doc.value().status_text));
  // A signed release: the document (version and digest) must come from the release key's holder.
  if (!o.release_key.empty()) {
    if (Error err = VerifyInfoSignature(info_url, info_doc.value().body, o.release_key); !err.ok()) return err;
  }
  return DecodeInfo(info_doc.value().body);
}

// The new executable (at most `max_size` bytes) from a patch of this version to the new one;
// nullopt when there is none or it does not give the release's digest (logged).
std::optional<std::string> FetchPatched(const UpdateOptions& o, const UpdateInfo& info, const std::string& old_bytes,
                                        size_t max_size, const LogError& log_error) {
  const std::string url = o.endpoint + QueryEscape(o.command_name) + "/" + QueryEscape(o.current_version) + "/" +
                          QueryEscape(info.Version) + "/" + QueryEscape(UpdatePlatformKey());
  Error err;
  auto patch = HttpGet(url);
  if (!patch.ok()) {
    err = patch.error();
  } else if (patch.value().status != 200) {
    err = Error(Format("bad http status from %s: %v", url, patch.value().status_text));
  } else {
    auto applied = ApplyBsdiffPatch(old_bytes, patch.value().body, max_size);
    if (!applied.ok()) {
      err = applied.error();
    } else if (Sha256(applied.value()) != info.Sha256) {
      err = Error(kHashMismatch);
    } else {
      return std::move(applied.value());
    }
  }
  if (err.message() == kHashMismatch) {
    log_error("update: hash mismatch from patched binary");
  } else if (!err.ok()) {
    log_error("update: patching binary, " + err.message());
  }
  return std::nullopt;
}

// The whole new executable (at most `max_size` bytes), gzip-compressed on the endpoint. Every
// failure is logged here.
Result<std::string> FetchFull(const UpdateOptions& o, const UpdateInfo& info, size_t max_size,
                              const LogError& log_error) {
  const std::string url = o.endpoint + QueryEscape(o.command_name) + "/" + QueryEscape(info.Version) + "/" +
                          QueryEscape(UpdatePlatformKey()) + ".gz";
  Error err;
  auto full = HttpGet(url);
  if (!full.ok()) {
    err = full.error();
  } else if (full.value().status != 200) {
    err = Error(Format("bad http status from %s: %v", url, full.value().status_text));
  } else {
    auto plain = Gunzip(full.value().body, GzipMembers::kAll, nullptr, max_size);
    if (!plain.ok()) {
      err = plain.error();
    } else if (Sha256(plain.value()) != info.Sha256) {
      log_error("update: hash mismatch from full binary");
      return Error(kHashMismatch);
    } else {
      return std::move(plain.value());
    }
  }
  log_error("update: fetching full binary, " + err.message());
  return err;
}

}  // namespace

Error SelfUpdater::Run() {
  info_ = UpdateInfo{};
  const UpdateOptions& o = options_;
  const LogError log_error = [&](const std::string& line) {
    if (o.log_error) o.log_error(line);
  };
  auto fail = [&](Error err) {
    // Failures the steps below did not report themselves still reach the operator.
    log_error("update: " + err.message());
    return err;
  };

  if (o.executable.empty()) return fail(Error("cannot find the path of the running executable"));
  const fs::path exe(o.executable);
  const std::string name = exe.filename().string();

  // What an earlier run left beside the executable goes first.
  platform::RecoverSwapLeftovers((exe.parent_path() / Format(".%s.new", name)).string(), o.executable,
                                 (exe.parent_path() / Format(".%s.old", name)).string());

  std::error_code ec;
  fs::create_directories(exe.parent_path() / "update", ec);
  if (ec) return fail(Error(Format("mkdir %s: %s", (exe.parent_path() / "update").string(), ec.message())));

  if (o.current_version == "dev") return Error();
  if (!NoteNextCheck(exe)) return Error();
  if (Error err = ProbeWritable(exe); !err.ok()) return fail(err);

  auto old_bytes = platform::ReadFile(o.executable);
  if (!old_bytes.ok()) return fail(old_bytes.error());

  auto info = FetchInfo(o);
  if (!info.ok()) return fail(info.error());
  info_ = info.value();
  if (info_.Sha256.size() != 32) return fail(Error("bad cmd hash in info"));
  if (info_.Version == o.current_version) return Error();
  if (Error err = CheckNotOlder(o, info_.Version); !err.ok()) return fail(err);

  const size_t max_new_size = MaxNewExecutableSize(old_bytes.value().size());
  std::string new_bytes;
  if (auto patched = FetchPatched(o, info_, old_bytes.value(), max_new_size, log_error)) {
    new_bytes = std::move(*patched);
  } else {
    auto full = FetchFull(o, info_, max_new_size, log_error);
    if (!full.ok()) return full.error();  // logged by FetchFull
    new_bytes = std::move(full.value());
  }

  if (Error err = Swap(new_bytes); !err.ok()) return fail(err);
  return Error();
}

Error SelfUpdater::Swap(const std::string& new_bytes) {
  fs::path exe(options_.executable);
  std::string name = exe.filename().string();
  std::string new_path = (exe.parent_path() / Format(".%s.new", name)).string();
  std::string old_path = (exe.parent_path() / Format(".%s.old", name)).string();

  std::error_code ec;
  if (Error err = platform::WriteFile(new_path, new_bytes, 0755, true); !err.ok()) {
    fs::remove(new_path, ec);
    return err;
  }
  if (Error err = platform::SwapExecutable(new_path, options_.executable, old_path); !err.ok()) {
    fs::remove(new_path, ec);
    return err;
  }
  return Error();
}

}  // namespace vesk
