// The update command: version check, running-agent probe, confirmation, then the client run.
#include "vesk/maint/update.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "vesk/base/format.h"
#include "vesk/base/logging.h"
#include "vesk/maint/release_signature.h"
#include "vesk/maint/update_fetch.h"
#include "vesk/platform/paths.h"
#include "vesk_build_config.h"

namespace vesk {

namespace {

// Runs the update command from the first checks to the result shown to the user. Update refuses a
// packaged executable or a badly formed endpoint, asks the endpoint for the latest version, and
// stops if that is the current one, is refused as older, or if a running service answers on the
// exporter port. Only after a yes does it hand over to SelfUpdater, which fetches the information
// document again by itself. The helpers above Update each settle one of these questions, and
// DefaultUpdateOptions fills the options they all read.
constexpr size_t kMaxAnswer = 64 * 1024;

// One line of input without its line end; a line longer than 64 KiB or no input reads as "".
std::string ReadAnswer(std::istream& in) {
  std::string line;
  char c;
  while (in.get(c)) {
    if (c == '\n') break;
    // Tested before the append, so exactly 65536 characters are still accepted and one more gives
    // "", which isOkay takes as a no.
    if (line.size() >= kMaxAnswer) return "";
    line += c;
  }
  // Input ending in CR LF would otherwise read as "yes\r" and count as a no.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Chosen when the program is built, not from the machine it runs on: a 386 build on a 64-bit
// system goes on asking for 386 releases. The names become part of the download paths, so changing
// one changes what is fetched.
const char* Architecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

std::string UpdatePlatformKey() { return std::string(platform::PlatformName()) + "-" + Architecture(); }

Error CheckUpdateEndpoint(const std::string& endpoint) {
  const std::string tail = "/v1/AUTH_vesk/";
  // The size test comes first because the subtraction would wrap around for an endpoint shorter
  // than the tail. The closing slash matters: the download paths are built by appending the
  // command name directly to the endpoint.
  if (endpoint.size() < tail.size() || endpoint.compare(endpoint.size() - tail.size(), tail.size(), tail) != 0)
    return Error(Format("invalid update endpoint %s: it must end with %s", endpoint, tail));
  return update_detail::CheckDownloadUrl(endpoint);
}

UpdateOptions DefaultUpdateOptions(const std::string& version, const std::string& exporter_port) {
  UpdateOptions o;
  o.endpoint = VESK_UPDATE_ENDPOINT;
  o.command_name = "vesk";
  o.current_version = version;
  o.exporter_port = exporter_port;
  // With no key, release_key stays empty, and both the signature check and CheckNotOlder are
  // skipped.
  if (const std::string key = VESK_RELEASE_PUBLIC_KEY; !key.empty()) {
    // Checked when the build was configured; a key that still does not decode refuses every
    // release rather than none.
    auto raw = update_detail::Base64Decode(key);
    o.release_key =
        raw.ok() && raw.value().size() == kReleaseKeySize ? raw.value() : std::string(kReleaseKeySize, '\0');
  }
  o.executable = platform::ExecutablePath();
  o.in = &std::cin;
  o.out = &std::cout;
  o.log_error = [](const std::string& line) { log::Stderr(line); };
  return o;
}

Result<std::string> checkNewVersion(const std::string& endpoint, const std::string& command_name,
                                    const std::string& release_key) {
  const std::string url = update_detail::InfoUrl(endpoint, command_name);
  auto got = update_detail::HttpGet(url);
  if (!got.ok()) return got.error();
  if (got.value().status != 200) return Error(Format("Unable to fetch new version (Code: %d)", got.value().status));
  if (!release_key.empty()) {
    // Verified over the body exactly as received and before it is decoded, so no field of a
    // document that fails is used.
    if (Error err = update_detail::VerifyInfoSignature(url, got.value().body, release_key); !err.ok()) return err;
  }
  auto info = update_detail::DecodeInfo(got.value().body);
  if (!info.ok()) return info.error();
  // The same length test as in Run, made here so that a malformed document is reported before the
  // user is asked to confirm.
  if (info.value().Sha256.size() != 32) return Error("bad cmd hash in info");
  return info.value().Version;
}

bool isVeskServiceRunning(const std::string& option) {
  // The exporter option is a port or an address and port; an address on every interface is
  // probed on the loopback.
  std::string target = "127.0.0.1:" + option;
  if (const size_t colon = option.rfind(':'); colon != std::string::npos) {
    std::string host = option.substr(0, colon);
    if (host == "0.0.0.0" || host == "[::]" || host.empty()) host = "127.0.0.1";
    target = host + ":" + option.substr(colon + 1);
  }
  const std::string port = target.substr(target.rfind(':') + 1);
  // Anything but one to five digits counts as not running, without a request being sent.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  auto got = update_detail::HttpGet("http://" + target + "/metrics");
  // The metric name must appear as well, so another program answering on that port does not block
  // the update. No answer at all counts as not running.
  return got.ok() && got.value().status == 200 &&
         got.value().body.find("vesk_diagnostic_settings") != std::string::npos;
}

Error CheckNotOlder(const UpdateOptions& options, const std::string& version) {
  // A signed but older release would bring back what a newer one fixed.
  if (options.release_key.empty() || update_detail::CompareVersions(version, options.current_version) >= 0)
    return Error();
  return Error(Format("the release %s is older than this build (%s): not installed", version, options.current_version));
}

// Exact matches only: an empty line, "yES" or " y" all mean no, so end of input declines the
// update.
bool isOkay(const std::string& answer) {
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

std::string OwningPackage(const std::string& path, const std::string& lists) {
  if (path.empty() || lists.empty()) return "";
  std::error_code ec;
  // With the error code given, a lists folder that cannot be opened yields no entries, and the
  // executable counts as unpackaged.
  for (const auto& entry : std::filesystem::directory_iterator(lists, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".list")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (line == path) return name.substr(0, name.size() - 5);
  }
  return "";
}

// Returns 0 when the update was made, was not needed or was declined, and 1 otherwise. The in and
// out pointers of the options must be set. The local package check comes before any network
// access.
int Update(const UpdateOptions& options) {
  std::ostream& out = *options.out;
  const std::string& current = options.current_version;
  // Downloaded code runs on the next start: only a verified channel may deliver it.
  // A packaged executable is replaced by its package manager, which also keeps its own record
  // of the file in step.
  if (const std::string package = OwningPackage(options.executable, options.package_lists); !package.empty()) {
    out << Format("%s belongs to the package %s: update it with the package manager (apt-get install %s)\n",
                  options.executable, package, package)
        << std::flush;
    return 1;
  }
  if (Error err = CheckUpdateEndpoint(options.endpoint); !err.ok()) {
    out << Format("%s\n", err.message()) << std::flush;
    return 1;
  }
  auto latest = checkNewVersion(options.endpoint, options.command_name, options.release_key);
  if (!latest.ok()) {
    out << Format("%s\n", latest.error().message()) << std::flush;
    return 1;
  }
  if (latest.value() == current) {
    out << Format("You're running the latest version(%v)\n", current) << std::flush;
    return 0;
  }
  if (Error err = CheckNotOlder(options, latest.value()); !err.ok()) {
    out << Format("%s\n", err.message()) << std::flush;
    return 1;
  }
  // Probed only once a newer version is known, so a running service does not stop the command from
  // reporting that it is up to date.
  if (isVeskServiceRunning(options.exporter_port)) {
    out << "Vesk is running, please stop Vesk service before you upgrade the vesk binary\n"
           "You can use `vesk service stop` to stop Vesk service\n"
        << std::flush;
    return 1;
  }
  out << Format("New version(%s) is ready! Your current version: %v\n", latest.value(), current)
      << "Are you going to update(y/N)?" << std::flush;
  if (!isOkay(ReadAnswer(*options.in))) return 0;

  SelfUpdater updater(options);
  Error err = updater.Run();
  // Run also returns no error when it stops early, as for a "dev" build; the empty version then
  // leads to the failure message below. The version printed is the one Run fetched, not the one
  // shown in the question.
  if (err.ok() && !updater.Info().Version.empty()) {
    out << Format("Done! Next run should be %v\n", updater.Info().Version) << std::flush;
    return 0;
  }
  out << "Can't update the binary file, please make sure you have permission to write the binary" << std::flush;
  return 1;
}

}  // namespace vesk
