/*
 * Runs the update command against an in-process endpoint and compares its exact output, exit
 * status, logged errors and the files it leaves. The fixture puts a 1.0.0 script in place, its
 * Serve helpers publish releases, and RunUpdate feeds an answer to Update and records the outcome.
 * The endpoint's request log shows what was fetched and in which order, so tests can also prove
 * that something was not asked for. Tests outside the fixture cover the rules for endpoint
 * addresses, redirects, certificates and the probe for a running service.
 */
#include "vesk/maint/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/maint/update_support.h"
#include "tests/support/shell_support.h"
#include "tests/support/support.h"
#include "vesk/maint/update_fetch.h"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vesk::test::Base64;
using vesk::test::FakeEndpoint;
using vesk::test::Gzip;
using vesk::test::HaveTool;
using vesk::test::InfoJson;
using vesk::test::ReadFile;
using vesk::test::RunShell;
using vesk::test::Sha256Of;
using vesk::test::ShellResult;
using vesk::test::TempDir;
using vesk::test::WriteFile;
namespace fs = std::filesystem;

// Has no line end, unlike kRefusal. Tests compare the whole output with the prompt plus this text,
// so adding one on either side breaks them.
const char kCantUpdate[] = "Can't update the binary file, please make sure you have permission to write the binary";
const char kRefusal[] =
    "Vesk is running, please stop Vesk service before you upgrade the vesk binary\n"
    "You can use `vesk service stop` to stop Vesk service\n";

// A shell script stands in for the binary, so a test can run the installed file and read its
// version. Two scripts with versions of equal length differ only in those characters.
std::string AgentScript(const std::string& version) {
  return "#!/bin/sh\n"
         "# " +
         std::string(2000, 'x') +
         "\n"
         "if [ \"$1\" = --version ]; then echo \"vesk " +
         version + "\"; fi\n";
}

// One update command against the fake endpoint, on a copy of an executable in its own folder.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_exe_ = AgentScript("1.0.0");
    new_exe_ = AgentScript("2.0.0");
    exe_ = dir_ / "bin/vesk";
    WriteFile(exe_, old_exe_);
    ::chmod(exe_.c_str(), 0755);
  }

  // Path("2.0.0/x.gz") gives "/v1/AUTH_vesk/vesk/2.0.0/x.gz", the same form in which the endpoint
  // logs requests, so it serves for publishing and for checking alike.
  std::string Path(const std::string& rest) const { return endpoint_.Prefix() + rest; }
  std::string Platform() const { return UpdatePlatformKey(); }

  // Pass the raw 32 digest bytes, not base64 or hex. They must be the digest of the unpacked
  // executable, not of the gzip file. A second call replaces the document.
  void ServeInfo(const std::string& version, const std::string& digest) {
    endpoint_.Serve(Path(Platform() + ".json"), InfoJson(version, digest));
  }
  // Takes plain bytes and compresses them here; the digest given to ServeInfo is of these same
  // plain bytes.
  void ServeFull(const std::string& version, const std::string& bytes) {
    endpoint_.Serve(Path(version + "/" + Platform() + ".gz"), Gzip(bytes));
  }
  // The patch is served as it is, under both versions: from 1.0.0 to 2.0.0 it lies at
  // "1.0.0/2.0.0/" plus the platform key, with no suffix.
  void ServePatch(const std::string& from, const std::string& to, const std::string& patch) {
    endpoint_.Serve(Path(from + "/" + to + "/" + Platform()), patch);
  }
  // Needs the bsdiff tool, so callers check HaveTool first. Its files go to "p", away from "bin",
  // where the tests look for leftovers of an update.
  std::string MakePatch(const std::string& from_bytes, const std::string& to_bytes) {
    WriteFile(dir_ / "p/old", from_bytes);
    WriteFile(dir_ / "p/new", to_bytes);
    ShellResult r =
        RunShell("bsdiff '" + (dir_ / "p/old") + "' '" + (dir_ / "p/new") + "' '" + (dir_ / "p/patch") + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    return ReadFile(dir_ / "p/patch");
  }

  // Runs the command with `answer` on its input; returns what it printed.
  std::string RunUpdate(const std::string& answer, const std::string& version = "1.0.0") {
    // Update gets bare pointers to these streams, so they have to live until it returns.
    std::istringstream in(answer);
    std::ostringstream out;
    UpdateOptions o;
    o.endpoint = endpoint_.Endpoint();
    o.command_name = "vesk";
    o.current_version = version;
    o.executable = exe_;
    // The probe for a running agent goes to the fake endpoint as well. Unless a test serves
    // "/metrics", it gets a 404 and the update goes on.
    o.exporter_port = std::to_string(endpoint_.port());
    o.release_key = release_key_;
    o.in = &in;
    o.out = &out;
    // Errors add up over all runs in one test; nothing clears them between calls.
    o.log_error = [this](const std::string& line) { errors_.push_back(line); };
    o.package_lists = package_lists_;
    status_ = Update(o);
    return out.str();
  }

  // The current version is fixed at 1.0.0, so a test that passes another one has to spell out the
  // text. No line end follows the question, so the next message continues on the same line.
  std::string Prompt(const std::string& latest) const {
    return "New version(" + latest + ") is ready! Your current version: 1.0.0\nAre you going to update(y/N)?";
  }

  // Checks the bytes and also that neither the new file nor the moved-aside old one stays beside
  // the executable. It does not fit tests that create one of those names themselves.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(exe_), old_exe_);
    EXPECT_FALSE(fs::exists(dir_ / "bin/.vesk.new"));
    EXPECT_FALSE(fs::exists(dir_ / "bin/.vesk.old"));
  }

  FakeEndpoint endpoint_;
  TempDir dir_;
  std::string exe_;
  std::string old_exe_;
  std::string new_exe_;
  std::vector<std::string> errors_;
  std::string release_key_;    // raw public key the command trusts; empty: none
  std::string package_lists_;  // empty: the package manager is not asked
  int status_ = -1;            // the last command's exit status
};

// A packaged executable is the package manager's to replace: refused before anything is fetched.
TEST_F(UpdateTest, PackagedExecutableIsRefused) {
  // Each list file holds the paths one package owns, one to a line. The executable's own path is
  // put in the second list, so that package is the one reported.
  fs::create_directories(dir_ / "dpkg");
  test::WriteFile(dir_ / "dpkg/other.list", "/usr/bin/other\n");
  test::WriteFile(dir_ / "dpkg/vesk.list", "/.\n/usr\n" + exe_ + "\n/usr/share/doc/vesk\n");
  package_lists_ = dir_ / "dpkg";
  EXPECT_EQ(RunUpdate("y\n"), exe_ +
                                  " belongs to the package vesk: update it with the package manager (apt-get "
                                  "install vesk)\n");
  EXPECT_EQ(status_, 1);
  ExpectUntouched();
  // The whole line has to match: a path that merely begins with a listed one has no owner, and the
  // answer is then an empty string.
  EXPECT_EQ(OwningPackage(exe_ + ".other", dir_ / "dpkg"), "");
  // The package name is the list file's name without its ending, "other.list" giving "other".
  EXPECT_EQ(OwningPackage("/usr/bin/other", dir_ / "dpkg"), "other");
}

TEST_F(UpdateTest, LatestVersionPrintsOneLineAndAsksNothing) {
  ServeInfo("1.0.0", Sha256Of(old_exe_));
  EXPECT_EQ(RunUpdate("y\n"), "You're running the latest version(1.0.0)\n");
  EXPECT_EQ(status_, 0);
  // The exact list also proves that the exporter port was not probed, as "/metrics" would be
  // logged here too.
  EXPECT_THAT(endpoint_.Requests(), ElementsAre(Path(Platform() + ".json")));
  EXPECT_FALSE(fs::exists(dir_ / "bin/update"));
  ExpectUntouched();
}

// An Ed25519 key pair made for the test (libsodium; the release script uses OpenSSL's).
struct KeyPair {
  KeyPair() {
    // sodium_init returns 0 the first time, 1 when already done and a negative number on failure,
    // so making a second pair passes as well.
    EXPECT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // Raw key bytes can contain zeros, so the length is given and not left to a terminator.
    public_key.assign(reinterpret_cast<char*>(pk), sizeof pk);
    secret_key.assign(reinterpret_cast<char*>(sk), sizeof sk);
  }
  // The signature object's content: the base64 of the detached signature, with a line end.
  std::string Sign(const std::string& document) const {
    // A detached signature is 64 bytes, which makes 88 base64 characters before the line end.
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(document.data()), document.size(),
                         reinterpret_cast<const unsigned char*>(secret_key.data()));
    return Base64(std::string(reinterpret_cast<char*>(sig), sizeof sig)) + "\n";
  }
  std::string public_key, secret_key;
};

// A build with a release key installs a release only when the signature beside its information
// document verifies with that key and the release is not older than the build; everything else
// leaves the executable byte for byte as it was, before any prompt.
TEST_F(UpdateTest, SignedReleasesOnly) {
  // The stranger's signature is well formed but made with a key the build does not hold.
  const KeyPair releaser, stranger;
  const std::string info = InfoJson("2.0.0", Sha256Of(new_exe_));
  const std::string evil = AgentScript("6.6.6");
  const std::string info_url = endpoint_.Endpoint() + "vesk/" + Platform() + ".json";
  const std::string sig_url = info_url + ".sig";
  struct Case {
    const char* name;
    std::string document;   // served as the information document
    std::string signature;  // served beside it; empty: none (404)
    std::string refusal;    // empty: installed
  } cases[] = {
      {"signed", info, releaser.Sign(info), ""},
      {"tampered document", InfoJson("2.0.0", Sha256Of(evil)), releaser.Sign(info),
       "the release's signature " + sig_url + " does not verify with this build's release key"},
      {"missing signature", info, "", "the release is not signed: " + sig_url + " answered 404 Not Found"},
      {"another key", info, stranger.Sign(info),
       "the release's signature " + sig_url + " does not verify with this build's release key"},
      {"not a signature", info, "c2lnbmVk\n",
       "the release's signature " + sig_url + " is not an Ed25519 signature in base64"},
      {"older release", InfoJson("0.9.0", Sha256Of(evil)), releaser.Sign(InfoJson("0.9.0", Sha256Of(evil))),
       "the release 0.9.0 is older than this build (1.0.0): not installed"},
  };
  // The executables of all three versions are there to download, so a refusal below can't be put
  // down to a missing file.
  ServeFull("2.0.0", new_exe_);
  ServeFull("6.6.6", evil);
  ServeFull("0.9.0", evil);
  release_key_ = releaser.public_key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case installs 2.0.0, so each round starts by putting the old executable back.
    WriteFile(exe_, old_exe_);
    endpoint_.Serve(Path(Platform() + ".json"), c.document);
    // Routes can be replaced but not removed. Serving a 404 is how a missing signature is shown,
    // and it also hides the one left from the case before.
    endpoint_.Serve(Path(Platform() + ".json.sig"), c.signature, c.signature.empty() ? 404 : 200);
    if (c.refusal.empty()) {
      EXPECT_EQ(RunUpdate("y\n"), Prompt("2.0.0") + "Done! Next run should be 2.0.0\n");
      EXPECT_EQ(ReadFile(exe_), new_exe_);
      EXPECT_EQ(status_, 0);
      continue;
    }
    // The refusal is the entire output, which proves that no question was asked although "y" was
    // waiting on the input.
    EXPECT_EQ(RunUpdate("y\n"), c.refusal + "\n");
    EXPECT_EQ(status_, 1) << "a refused release ends non-zero";
    ExpectUntouched();
    // The client checks again on its own: a document changed after the version check is refused.
    UpdateOptions o;
    o.endpoint = endpoint_.Endpoint();
    o.command_name = "vesk";
    o.current_version = "1.0.0";
    o.executable = exe_;
    o.release_key = release_key_;
    // Run is called directly, without the version check and the prompt that Update puts first. Its
    // message is the same text without the line end.
    SelfUpdater updater(o);
    EXPECT_EQ(updater.Run().message(), c.refusal);
    ExpectUntouched();
  }
}

// Without a release key the build works with endpoints that publish no signatures, as before.
TEST_F(UpdateTest, UnsignedEndpointWithoutAReleaseKey) {
  ServeInfo("2.0.0", Sha256Of(new_exe_));
  ServeFull("2.0.0", new_exe_);
  EXPECT_EQ(RunUpdate("y\n"), Prompt("2.0.0") + "Done! Next run should be 2.0.0\n");
  EXPECT_EQ(ReadFile(exe_), new_exe_);
  // With no key set, the signature is not even asked for, so an endpoint without one logs no
  // failed request.
  EXPECT_THAT(endpoint_.Requests(), ::testing::Not(::testing::Contains(Path(Platform() + ".json.sig"))));
}

// A compressed download that would unpack to more than an update may bring (here 64 MiB, for
// a small executable) is refused while it unpacks, even with a matching digest.
TEST_F(UpdateTest, OversizedDownloadIsRefused) {
  // One byte over the limit: 64 MiB is 67108864 bytes and this is 67108865. Zeros compress to a
  // small download, and the digest below matches, so only the size can cause the refusal.
  const std::string bomb((size_t{64} << 20) + 1, '\0');
  ServeInfo("2.0.0", Sha256Of(bomb));
  ServeFull("2.0.0", bomb);
  EXPECT_EQ(RunUpdate("y\n"), Prompt("2.0.0") + kCantUpdate);
  // Contains, not an exact list, because the missing patch logs an error of its own before the
  // full download is tried.
  EXPECT_THAT(errors_, ::testing::Contains("update: fetching full binary, gzip: the content is larger than the "
                                           "67108864 bytes allowed"));
  ExpectUntouched();
}

TEST_F(UpdateTest, VersionCheckFailuresArePrintedWithoutPrompt) {
  // Covers the document missing, unreadable or with a bad digest. The 31-byte digest is valid
  // base64 but one byte short of a SHA-256, so it fails on length and not on decoding.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string printed;  // exact output, or a prefix when it ends in "*"
  };
  const Case cases[] = {
      {"31-byte digest", InfoJson("2.0.0", std::string(31, 'a')), 200, "bad cmd hash in info\n"},
      {"no digest", "{\"version\":\"2.0.0\"}", 200, "bad cmd hash in info\n"},
      {"missing document", "", 404, "Unable to fetch new version (Code: 404)\n"},
      {"server error", "oops", 500, "Unable to fetch new version (Code: 500)\n"},
      {"not JSON", "<html>", 200, "cannot decode the update information*"},
      {"digest not base64", "{\"Version\":\"2.0.0\",\"Sha256\":\"!!!!\"}", 200,
       "illegal base64 data at input byte 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.Serve(Path(Platform() + ".json"), c.body, c.status);
    std::string out = RunUpdate("y\n");
    // A trailing "*" asks only for a matching start, because the text after it is the parser's own
    // message. Reading back() needs a non-empty expectation, which every case has.
    if (c.printed.back() == '*')
      EXPECT_EQ(out.rfind(c.printed.substr(0, c.printed.size() - 1), 0), 0u) << out;
    else
      EXPECT_EQ(out, c.printed);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Are you going")));
    EXPECT_EQ(status_, 1) << "a failed update ends non-zero";
  }
  ExpectUntouched();
}

TEST_F(UpdateTest, KeysMatchWithoutRegardToCase) {
  // The keys differ in case from those InfoJson writes, and an unknown key is there to be ignored.
  // The digest is a real one because a wrong length would fail before the versions are compared.
  endpoint_.Serve(Path(Platform() + ".json"),
                  "{\"VERSION\":\"1.0.0\",\"sha256\":\"" + Base64(Sha256Of("x")) + "\",\"Other\":1}");
  EXPECT_EQ(RunUpdate(""), "You're running the latest version(1.0.0)\n");
}

TEST_F(UpdateTest, RunningAgentRefusesOtherProgramsOnThePortDoNot) {
  ServeInfo("2.0.0", Sha256Of(new_exe_));
  // The same server plays the agent, since RunUpdate passes its port as the exporter port.
  // Replacing this one route turns it into another program further down.
  endpoint_.Serve("/metrics", "# TYPE vesk_diagnostic_settings gauge\nvesk_diagnostic_settings{x=\"1\"} 1\n");
  EXPECT_EQ(RunUpdate("y\n"), kRefusal);
  EXPECT_EQ(status_, 1) << "a refused update ends non-zero";
  ExpectUntouched();

  // Something still answers 200 on the port, but with metrics of another program. An open port
  // alone must not block the update, so the prompt appears.
  endpoint_.Serve("/metrics", "# TYPE node_load1 gauge\nnode_load1 0.5\n");
  EXPECT_EQ(RunUpdate("n\n"), Prompt("2.0.0"));
  EXPECT_EQ(status_, 0) << "declining is no failure";
  ExpectUntouched();
}

TEST_F(UpdateTest, OnlyTheExactAnswersProceed) {
  // An accepted answer may end with a line feed, with CR LF or, as "YES" shows, with the end of
  // the input. Spaces around it or mixed case such as "yEs" count as no, and so does empty input.
  struct Case {
    std::string input;
    bool proceeds;
  };
  const Case cases[] = {
      {"y\n", true},     {"Y\n", true}, {"yes\n", true},   {"Yes\n", true}, {"YES\n", true},
      {"Yes\r\n", true}, {"YES", true}, {"yes \n", false}, {" y\n", false}, {"yEs\n", false},
      {"\n", false},     {"", false},   {"n\n", false},    {"no\n", false}, {"yess\n", false},
  };
  ServeInfo("2.0.0", Sha256Of(new_exe_));
  ServeFull("2.0.0", new_exe_);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    // A case that proceeds leaves 2.0.0 behind; without this the next declined case would fail
    // ExpectUntouched.
    WriteFile(exe_, old_exe_);
    std::string out = RunUpdate(c.input);
    if (c.proceeds) {
      EXPECT_EQ(out, Prompt("2.0.0") + "Done! Next run should be 2.0.0\n");
      EXPECT_EQ(ReadFile(exe_), new_exe_);
    } else {
      // Declining prints nothing after the question.
      EXPECT_EQ(out, Prompt("2.0.0"));
      ExpectUntouched();
    }
  }
}

TEST_F(UpdateTest, PatchIsAppliedAndTheNewExecutableRuns) {
  if (!HaveTool("bsdiff")) GTEST_SKIP() << "bsdiff is not installed";
  ServeInfo("2.0.0", Sha256Of(new_exe_));
  // No full executable is served here, so a patch that failed to apply could not be covered up by
  // the fallback.
  ServePatch("1.0.0", "2.0.0", MakePatch(old_exe_, new_exe_));
  EXPECT_EQ(RunUpdate("y\n"), Prompt("2.0.0") + "Done! Next run should be 2.0.0\n");
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_EQ(ReadFile(exe_), new_exe_);
  ShellResult run = RunShell("'" + exe_ + "' --version");
  EXPECT_EQ(run.output, "vesk 2.0.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // Only the owner's bits are compared: read, write and execute must all be set for the file to
  // run and be updated again.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_FALSE(fs::exists(dir_ / "bin/.vesk.old"));
  EXPECT_FALSE(fs::exists(dir_ / "bin/.vesk.new"));
  // The full executable was not needed.
  for (const auto& r : endpoint_.Requests()) EXPECT_THAT(r, ::testing::Not(HasSubstr(".gz")));
  // The next-check note: a day or two ahead, RFC 3339.
  std::string cktime = ReadFile(dir_ / "bin/update/cktime");
  EXPECT_TRUE(std::regex_match(cktime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << cktime;
  struct stat ck {};
  ASSERT_EQ(::stat((dir_ / "bin/update/cktime").c_str(), &ck), 0);
  // The mask can only be read by setting it, so it goes to 0 and is put back at once. With a mask
  // of 022 the file must be 0644, with 077 it must be 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ck.st_mode & 0777, 0644u & ~static_cast<unsigned>(mask));
}

TEST_F(UpdateTest, MissingPatchFallsBackToTheFullExecutable) {
  ServeInfo("2.0.0", Sha256Of(new_exe_));
  ServeFull("2.0.0", new_exe_);
  EXPECT_EQ(RunUpdate("y\n"), Prompt("2.0.0") + "Done! Next run should be 2.0.0\n");
  // Endpoint() already ends in "/v1/AUTH_vesk/", so only the part after it is added.
  std::string patch_url = endpoint_.Endpoint() + "vesk/1.0.0/2.0.0/" + Platform();
  EXPECT_THAT(errors_, ElementsAre("update: patching binary, bad http status from " + patch_url + ": 404 Not Found"));
  EXPECT_EQ(RunShell("'" + exe_ + "' --version").output, "vesk 2.0.0\n");
  EXPECT_FALSE(fs::exists(dir_ / "bin/.vesk.old"));
  // The information document is fetched twice, once to decide whether to ask and once more by the
  // updater itself. Between them comes the probe of the exporter port, then the patch and last the
  // full file.
  EXPECT_THAT(endpoint_.Requests(),
              ElementsAre(Path(Platform() + ".json"), "/metrics", Path(Platform() + ".json"),
                          Path("1.0.0/2.0.0/" + Platform()), Path("2.0.0/" + Platform() + ".gz")));
}

TEST_F(UpdateTest, PatchWithWrongResultFallsBackToTheFullExecutable) {
  if (!HaveTool("bsdiff")) GTEST_SKIP() << "bsdiff is not installed";
  ServeInfo("2.0.0", Sha256Of(new_exe_));
  // The patch is sound and applies, but yields the 6.6.6 script, whose digest is not the announced
  // one. Only the check of the result can catch that.
  ServePatch("1.0.0", "2.0.0", MakePatch(old_exe_, AgentScript("6.6.6")));
  ServeFull("2.0.0", new_exe_);
  EXPECT_EQ(RunUpdate("y\n"), Prompt("2.0.0") + "Done! Next run should be 2.0.0\n");
  EXPECT_THAT(errors_, ElementsAre("update: hash mismatch from patched binary"));
  EXPECT_EQ(ReadFile(exe_), new_exe_);
}

TEST_F(UpdateTest, DigestMismatchLeavesTheExecutableUntouched) {
  // The download is intact and unpacks; just the announced digest belongs to other bytes.
  ServeInfo("2.0.0", Sha256Of("something else"));
  ServeFull("2.0.0", new_exe_);
  EXPECT_EQ(RunUpdate("y\n"), Prompt("2.0.0") + kCantUpdate);
  // Stops the test here when the count is off, since the lines below index the list. The first
  // error is the missing patch, the second the full download.
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_THAT(errors_[0], HasSubstr("update: patching binary, bad http status"));
  EXPECT_EQ(errors_[1], "update: hash mismatch from full binary");
  ExpectUntouched();
}

TEST_F(UpdateTest, DamagedFullExecutableLeavesTheExecutableUntouched) {
  ServeInfo("2.0.0", Sha256Of(new_exe_));
  // Forty bytes keep the ten-byte gzip header whole and cut the compressed data off, so unpacking
  // starts and then runs out of input.
  endpoint_.Serve(Path("2.0.0/" + Platform() + ".gz"), Gzip(new_exe_).substr(0, 40));
  EXPECT_EQ(RunUpdate("y\n"), Prompt("2.0.0") + kCantUpdate);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(errors_[1], "update: fetching full binary, gzip: unexpected end of data");
  ExpectUntouched();
}

TEST_F(UpdateTest, DevBuildNeverReplacesItself) {
  ServeInfo("2.0.0", Sha256Of(new_exe_));
  ServeFull("2.0.0", new_exe_);
  std::string out = RunUpdate("y\n", "dev");
  // Written out because Prompt() names 1.0.0 as the current version. The release is valid and the
  // answer is yes, so it is the version "dev" that stops the update, after the question.
  EXPECT_EQ(out, "New version(2.0.0) is ready! Your current version: dev\nAre you going to update(y/N)?" +
                     std::string(kCantUpdate));
  // The folder for the note is made, but no time for a next check is written into it.
  EXPECT_TRUE(fs::is_directory(dir_ / "bin/update"));
  EXPECT_FALSE(fs::exists(dir_ / "bin/update/cktime"));
  ExpectUntouched();
}

TEST_F(UpdateTest, UnwritableFolderStopsBeforeAnyDownload) {
  ServeInfo("2.0.0", Sha256Of(new_exe_));
  ServeFull("2.0.0", new_exe_);
  // A folder where the probe file would go: not writable even for root.
  fs::create_directories(dir_ / "bin/.vesk.new/x");
  EXPECT_EQ(RunUpdate("y\n"), Prompt("2.0.0") + kCantUpdate);
  // Exactly one error means that the patch was not tried either, as it is not served and would
  // have logged a second one.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], HasSubstr(".vesk.new"));
  // ExpectUntouched can't be used, because the folder this test made is itself named ".vesk.new".
  EXPECT_EQ(ReadFile(exe_), old_exe_);
  for (const auto& r : endpoint_.Requests()) EXPECT_THAT(r, ::testing::Not(HasSubstr(".gz")));
}

// One rename puts the new executable in place: the executable's name never goes missing, and
// the old name (here taken by a folder that cannot be removed) plays no part.
TEST_F(UpdateTest, SwapIsOneRename) {
  ServeInfo("2.0.0", Sha256Of(new_exe_));
  ServeFull("2.0.0", new_exe_);
  // A folder with something in it can't be removed by a plain remove or replaced by a rename, so a
  // swap that went through this name would fail.
  fs::create_directories(dir_ / "bin/.vesk.old/keep");
  EXPECT_EQ(RunUpdate("y\n"), Prompt("2.0.0") + "Done! Next run should be 2.0.0\n");
  EXPECT_EQ(ReadFile(exe_), new_exe_);
  EXPECT_FALSE(fs::exists(dir_ / "bin/.vesk.new"));
  EXPECT_TRUE(fs::is_directory(dir_ / "bin/.vesk.old/keep"));
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The new file carries the full mode that SetUp gave the old one, not just the owner's bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(UpdateEndpoint, OnlyVerifiedOrLoopbackChannels) {
  struct Case {
    std::string endpoint;
    bool ok;
  };
  const Case cases[] = {
      {"https://updates.example.com/v1/AUTH_vesk/", true},
      {"HTTPS://updates.example.com:8443/v1/AUTH_vesk/", true},
      {"http://127.0.0.1:8080/v1/AUTH_vesk/", true},
      {"http://127.1.2.3/v1/AUTH_vesk/", true},
      {"http://localhost:9/v1/AUTH_vesk/", true},
      {"http://[::1]:9/v1/AUTH_vesk/", true},
      {"http://updates.example.com/v1/AUTH_vesk/", false},
      {"http://127.0.0.1.example.com/v1/AUTH_vesk/", false},
      {"http://127.0.0.1@example.com/v1/AUTH_vesk/", false},
      {"http://10.0.0.1/v1/AUTH_vesk/", false},
      {"ftp://127.0.0.1/v1/AUTH_vesk/", false},
      {"https://updates.example.com/v1/AUTH_vesk", false},
      {"https://updates.example.com/v1/AUTH_other/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckUpdateEndpoint(c.endpoint).ok(), c.ok) << c.endpoint;
}

TEST(UpdateEndpoint, PlainHttpElsewhereIsRefusedBeforeAnyRequest) {
  std::istringstream in("y\n");
  std::ostringstream out;
  // No executable is set; the address is refused before one is needed.
  UpdateOptions o;
  o.endpoint = "http://updates.example.com/v1/AUTH_vesk/";
  o.command_name = "vesk";
  o.current_version = "1.0.0";
  o.in = &in;
  o.out = &out;
  Update(o);
  EXPECT_THAT(out.str(), HasSubstr("refusing to download http://updates.example.com/v1/AUTH_vesk/"));
}

TEST(UpdateEndpoint, RedirectsAreFollowedOnlyToSafeChannels) {
  FakeEndpoint ep;
  std::string info = "/v1/AUTH_vesk/vesk/" + UpdatePlatformKey() + ".json";
  ep.Serve("/moved.json", InfoJson("3.1.4", Sha256Of("x")));
  // With status 302 the body is sent as the Location header. A path without a host stays on the
  // loopback server, so it is followed.
  ep.Serve(info, "/moved.json", 302);
  auto v = checkNewVersion(ep.Endpoint(), "vesk");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value(), "3.1.4");

  // Replaces the redirect with one to plain http on another host. The refusal names the target,
  // not the address first asked for.
  ep.Serve(info, "http://updates.example.com/evil.json", 302);
  v = checkNewVersion(ep.Endpoint(), "vesk");
  EXPECT_THAT(v.error().message(), HasSubstr("refusing to download http://updates.example.com/evil.json"));
}

// An https endpoint whose certificate no trusted authority signed is refused. The test's
// server needs cpp-httplib built with OpenSSL (not the macOS build's).
#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
TEST(UpdateEndpoint, HttpsCertificateIsVerified) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  // The certificate signs itself, so no authority known to the client vouches for it.
  ShellResult gen = RunShell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout '" +
                             (dir / "key.pem") + "' -out '" + (dir / "cert.pem") + "'");
  ASSERT_EQ(gen.status, 0) << gen.output;
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  // Atomic because the handler counts on a server thread while the test reads on its own.
  std::atomic<int> served{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    served++;
    res.set_content(InfoJson("9.9.9", Sha256Of("x")), "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  auto v = checkNewVersion("https://127.0.0.1:" + std::to_string(port) + "/v1/AUTH_vesk/", "vesk");
  // The server is stopped and joined before the checks. A fatal check that returned while the
  // thread was still joinable would end the whole program.
  server.stop();
  t.join();
  EXPECT_FALSE(v.ok());
  EXPECT_THAT(v.error().message(), HasSubstr("the server's certificate is not trusted"));
  // The handler never ran: the client gave up during the handshake, before sending a request.
  EXPECT_EQ(served.load(), 0);
}
#endif

TEST(UpdateProbe, UnusedPortMeansNotRunning) {
  int port = 0;
  {
    // Bound, served and closed again: nothing listens there now.
    httplib::Server s;
    port = s.bind_to_any_port("127.0.0.1");
    std::thread t([&] { s.listen_after_bind(); });
    while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stopping comes after the wait above, so that the server is known to be listening and stop
    // has something to end.
    s.stop();
    t.join();
  }
  EXPECT_FALSE(isVeskServiceRunning(std::to_string(port)));
  // Text that is not a port number counts as not running and does not throw.
  EXPECT_FALSE(isVeskServiceRunning("not a port"));
}

}  // namespace
}  // namespace vesk
