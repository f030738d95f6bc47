// The self-update command: checks the release endpoint, refuses while an agent runs here,
// asks for confirmation on standard input and swaps in the verified new executable.
// Runs in the foreground on the calling thread; nothing else of the agent runs meanwhile.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "vesk/base/error.h"

namespace vesk {

// The information document of the newest release. `Sha256` holds the raw digest bytes of the
// release's uncompressed executable (32 when valid).
struct UpdateInfo {
  std::string Version;
  std::string Sha256;
};

// What one update command works with; DefaultUpdateOptions() gives the build's values.
// The streams must outlive the command.
struct UpdateOptions {
  std::string endpoint;         // account URL ending "/v1/AUTH_vesk/"
  std::string command_name;     // "vesk"
  std::string current_version;  // the build's version string
  std::string executable;       // full path of the executable to replace
  std::string exporter_port;    // where a running agent of this machine serves its metrics
  // The raw 32-byte Ed25519 key that signs releases (VESK_RELEASE_PUBLIC_KEY). When set, only
  // a release whose information document carries a signature that verifies with it, and that
  // is not older than this build, is installed. Empty: releases are not checked for either.
  std::string release_key;
  std::istream* in = nullptr;   // the confirmation is read from here
  std::ostream* out = nullptr;  // messages
  // The client's standard-error lines ("update: ..."); default: standard error with date/time.
  std::function<void(const std::string&)> log_error;
  // The package manager's list of installed files (one "<package>.list" per package); an
  // executable listed there is the package's to replace. Empty: not checked.
  std::string package_lists = "/var/lib/dpkg/info";
};

// The build's endpoint (VESK_UPDATE_ENDPOINT), "vesk", the build's version, the build's release
// key (VESK_RELEASE_PUBLIC_KEY), the running executable, standard input and output.
UpdateOptions DefaultUpdateOptions(const std::string& version, const std::string& exporter_port);
// Returns the exit status: 0 when the executable is the latest or was replaced, or the operator
// declined; 1 when the update failed or was refused (package-owned executable, agent running).
int Update(const UpdateOptions& options);

// The package whose file list names `path` exactly, or "" (lists in `lists`, "<name>.list").
std::string OwningPackage(const std::string& path, const std::string& lists);

// Operating system and processor of this build, joined by "-" ("linux-amd64").
std::string UpdatePlatformKey();

// Refuses endpoints whose path does not end in "/v1/AUTH_vesk/", and every URL that is neither
// https nor plain http to a loopback host: downloaded code must come over a verified channel.
[[nodiscard]] Error CheckUpdateEndpoint(const std::string& endpoint);

// The newest release's version from endpoint + command name + "/" + platform key + ".json";
// with a release key, only when the document's signature verifies with it.
[[nodiscard]] Result<std::string> checkNewVersion(const std::string& endpoint, const std::string& command_name,
                                                  const std::string& release_key = {});

// True when an agent of this machine serves its metrics on `exporter_port`.
bool isVeskServiceRunning(const std::string& exporter_port);

// With a release key: refuses a release older than this build (downgrades). Without one,
// nothing is refused.
[[nodiscard]] Error CheckNotOlder(const UpdateOptions& options, const std::string& version);

// True only for "y", "Y", "yes", "Yes" and "YES".
bool isOkay(const std::string& answer);

// The self-update client: one run downloads, verifies and swaps in the newest release.
class SelfUpdater {
 public:
  explicit SelfUpdater(UpdateOptions options) : options_(std::move(options)) {}
  // Success also covers "nothing to do" (a "dev" build, the newest version already running).
  [[nodiscard]] Error Run();
  // The information document the last run fetched; empty when it fetched none.
  const UpdateInfo& Info() const { return info_; }

 private:
  Error Swap(const std::string& new_bytes);

  UpdateOptions options_;
  UpdateInfo info_;
};

}  // namespace vesk
