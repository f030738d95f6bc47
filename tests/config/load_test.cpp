// Loading configuration files: defaults, size keys, folders, section rules and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <optional>

#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "vesk/base/format.h"
#include "vesk/config/config.h"
#include "vesk/config/ini.h"

namespace vesk {
namespace {

using test::LogCapture;
using test::TempDir;

// The part shared by the messages about malformed sizes. The tests compare whole lines, so it has
// to match the loader's wording exactly.
const char* kSizeError =
    "byte quantity must be a positive integer with a unit of measurement like M, MB, MiB, G, GiB, or GB";

// Gives each test a directory of its own, a loader for configuration text and a log capture. Tests
// that run through several cases mostly open another LogCapture per case, so that the lines of one
// case are not counted for the next.
class LoadTest : public ::testing::Test {
 protected:
  // Writes `text` as a configuration file and loads it; the file always has a key unless the
  // text sets one itself or `password` is given.
  std::optional<Config> LoadText(const std::string& text, const std::string& password = "") {
    // The same name is used for each call, so a second LoadText in a test replaces the first file.
    // A Config loaded earlier remains usable.
    path_ = dir_ / "vesk.conf";
    test::WriteFile(path_, text);
    // As `vesk config` writes it: a key in a file others may read is reported (see below).
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return Load(path_, password);
  }
  // Loads each case's line in a [global] section; checks the value `read` takes from the result
  // and the lines logged.
  template <typename Cases, typename Read>
  void CheckNumberCases(const Cases& cases, Read read);
  std::vector<std::string> Errors() const { return log_.Messages("ERROR"); }
  std::vector<std::string> Infos() const { return log_.Messages("INFO"); }

  TempDir dir_;
  std::string path_;
  // Debug is the most detailed level the tests use, so error and info lines are both caught.
  LogCapture log_{"debug"};
};

TEST_F(LoadTest, OnlyGlobalSectionGivesNoFolders) {
  auto c = LoadText("[global]\nuser = tester\nauth = http://swift/auth/v1.0\nkey = k\n");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Objects.empty());
  EXPECT_EQ(Infos(),
            (std::vector<std::string>{"Swift cluster: http://swift/auth/v1.0, User: tester", "Total folders: 0"}));
  EXPECT_TRUE(Errors().empty());
}

// A key in a file that users other than its owner may read is reported once, at error level,
// with the file and its mode; the configuration still loads. Without a key there is nothing to
// report (the password came from elsewhere).
TEST_F(LoadTest, KeyReadableByOthersIsReportedOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << "file modes are a POSIX notion: on Windows the file's access list decides who reads it";
#endif
  // Read permission for the group (0640) or for others (0604) is enough for a report. The last row
  // is as open as the one before it but holds no key.
  struct Case {
    std::string text;
    unsigned mode;
    bool reported;
  } cases[] = {
      {"[global]\nkey = k\n", 0600, false}, {"[global]\nkey = k\n", 0400, false}, {"[global]\nkey = k\n", 0640, true},
      {"[global]\nkey = k\n", 0604, true},  {"[global]\nkey = k\n", 0644, true},  {"[global]\nuser = u\n", 0644, false},
  };
  for (const Case& c : cases) {
    // %d prints the mode in decimal, so a failure in the 0644 case is labelled 420.
    SCOPED_TRACE(Format("%s mode %d", c.text, c.mode));
    // log_ collects over the whole test. Remembering the count lets the comparison below look at
    // just the errors this case adds.
    const size_t before = Errors().size();
    path_ = dir_ / "vesk.conf";
    // Written directly and not through LoadText, which would set the mode to 0600 and so undo what
    // the case tests.
    test::WriteFile(path_, c.text);
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    auto cfg = Load(path_, "typed");
    ASSERT_TRUE(cfg);
    char mode[8];
    // Four octal digits with a leading zero, as the warning prints them: 0640 becomes "0640".
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    std::vector<std::string> expected;
    if (c.reported)
      expected.push_back("Warning: " + path_ +
                         " holds the cluster key and users other than its owner may read it (mode " + mode +
                         "); make it readable by its owner only (chmod 600 " + path_ + ")");
    std::vector<std::string> errors = Errors();
    EXPECT_EQ(std::vector<std::string>(errors.begin() + static_cast<std::ptrdiff_t>(before), errors.end()), expected);
  }
}

// The global settings of a configuration in one line, for comparing whole records.
std::string GlobalSettings(const Config& c) {
  // Names and ids are joined with a slash, so "project=/" means that both are empty. Purge_min_age
  // is not part of the line; it has a test of its own.
  return Format(
      "user=%s auth=%s key=%s insecure=%t use_slo=%t segment_size=%d prefix=%s concurrency=%d "
      "recursive=%t preserve_path=%t checker_interval=%s user_domain=%s/%s project=%s/%s project_domain=%s/%s "
      "hash_cache=%s bandwidth_limit=%d",
      c.User, c.Auth, c.Key, c.Insecure, c.Use_slo, c.Segment_size, c.Segment_container_prefix, c.Concurrency,
      c.Recursive, c.Preserve_path, c.Checker_interval, c.User_domain_name, c.User_domain_id, c.Project_name,
      c.Project_id, c.Project_domain_name, c.Project_domain_id, c.Hash_cache, c.Bandwidth_limit);
}

// The first load shows the defaults. The second sets each of these keys to something other than
// its default, so a key that is not read shows up as a difference.
TEST_F(LoadTest, GlobalDefaultsAndEveryKey) {
  auto d = LoadText("[global]\nkey = k\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(GlobalSettings(*d),
            "user= auth= key=k insecure=false use_slo=true segment_size=104857600 prefix=.segment_ "
            "concurrency=4 recursive=false preserve_path=true checker_interval=5m user_domain=/ project=/ "
            "project_domain=/ hash_cache= bandwidth_limit=0");

  // Two values need their quotes: without them "se;cret" and "backup; nightly" would end at the
  // semicolon. The limit of 2MB becomes 2 * 1048576 = 2097152, and unknown_key is passed over
  // without an error.
  auto c = LoadText(
      "[global]\n"
      "user = test:tester\n"
      "auth = http://127.0.0.1:8080/auth/v1.0\n"
      "key = \"se;cret\"\n"
      "insecure = yes\n"
      "use_slo = off\n"
      "segment_size = 2048\n"
      "segment_container_prefix = seg_\n"
      "concurrency = 3\n"
      "recursive = True\n"
      "preserve_path = 0\n"
      "checker_interval = 30s   # half a minute\n"
      "user_domain_name = Engineering\n"
      "user_domain_id = 3f0a\n"
      "project_name = \"backup; nightly\"\n"
      "project_id = 9c1e  ; comment\n"
      "project_domain_name = Projects\n"
      "project_domain_id = default\n"
      "hash_cache = /srv/vesk/hashes.db\n"
      "bandwidth_limit = 2MB\n"
      "unknown_key = ignored\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(GlobalSettings(*c),
            "user=test:tester auth=http://127.0.0.1:8080/auth/v1.0 key=se;cret insecure=true use_slo=false "
            "segment_size=2048 prefix=seg_ concurrency=3 recursive=true preserve_path=false checker_interval=30s "
            "user_domain=Engineering/3f0a project=backup; nightly/9c1e project_domain=Projects/default "
            "hash_cache=/srv/vesk/hashes.db bandwidth_limit=2097152");
}

// Expects exactly `errors` at error level, and at info level the cluster line, `infos`, then `tail`.
void ExpectLog(const LogCapture& log, const std::vector<std::string>& errors, const std::vector<std::string>& infos,
               const std::vector<std::string>& tail, const std::string& label) {
  // Both comparisons cover the complete list in order, so a message that is missing, doubled or
  // unexpected fails the case.
  EXPECT_EQ(log.Messages("ERROR"), errors) << label;
  // The address and the user are empty in this line, so the helper fits only configurations that
  // set neither.
  std::vector<std::string> want = {"Swift cluster: , User: "};
  want.insert(want.end(), infos.begin(), infos.end());
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(log.Messages("INFO"), want) << label;
}

// One configuration line with the number and the messages it must lead to. want is unsigned and 64
// bits wide so that settings of different integer types can share the table.
struct NumberCase {
  std::string line;
  uint64_t want;
  std::vector<std::string> errors;
  std::vector<std::string> infos;  // besides the cluster and total-folders lines
};

// Defined here and not in the class because it calls ExpectLog, which is declared after the class.
template <typename Cases, typename Read>
void LoadTest::CheckNumberCases(const Cases& cases, Read read) {
  for (const auto& c : cases) {
    // Catches the lines of this case alone, as ExpectLog compares complete lists.
    LogCapture log("debug");
    auto cfg = LoadText("[global]\nkey = k\n" + c.line + "\n");
    ASSERT_TRUE(cfg) << c.line;
    // Brings the settings to one type for the comparison. A negative result would turn into a very
    // large number and fail.
    EXPECT_EQ(static_cast<uint64_t>(read(*cfg)), c.want) << c.line;
    ExpectLog(log, c.errors, c.infos, {"Total folders: 0"}, c.line);
  }
}

// The value is read twice, first by the integer rule with its durations and then as a size, and a
// good size wins. "1m" is 60000000000 in the first reading and 1048576 in the second. "2s" is no
// size, so 2000000000 from the first reading stays and the message calls it the default. "100 MB"
// fails both readings because of the blank, which leaves the real default. A fraction is cut to
// whole bytes, so 0.1B counts as 0.
TEST_F(LoadTest, SegmentSize) {
  const NumberCase cases[] = {
      {"segment_size = 100MB", 104857600, {}, {}},
      {"segment_size = 1000", 1000, {}, {}},
      {"segment_size = 104857600", 104857600, {}, {}},
      {"segment_size = 1.5gb", 1610612736, {}, {}},
      {"segment_size = 1m", 1048576, {}, {}},  // the duration reading loses to the size reading
      {"segment_size = 100 MB",
       104857600,
       {std::string("Wrong segment_size (100 MB): ") + kSizeError},
       {"Use default segment_size (104857600)"}},
      {"segment_size = 2s",  // a positive duration that is no size keeps the mapped value
       2000000000,
       {std::string("Wrong segment_size (2s): ") + kSizeError},
       {"Use default segment_size (2000000000)"}},
      {"segment_size = 0",
       104857600,
       {"Wrong segment_size (0): the segment size must be greater than 0"},
       {"Use default segment_size (104857600)"}},
      {"segment_size = 0.1B",
       104857600,
       {"Wrong segment_size (0.1B): the segment size must be greater than 0"},
       {"Use default segment_size (104857600)"}},
  };
  CheckNumberCases(cases, [](const Config& cfg) { return cfg.Segment_size; });
}

// The two ends are treated differently: below 1 the setting goes back to 4, above 256 it becomes
// 256. "2s" passes as an integer because of the duration rule and is then capped. "two" and "1.5"
// are no integers at all, so the default stays and nothing is logged.
TEST_F(LoadTest, Concurrency) {
  // A count of 0 or less would start no upload worker: it is reported and the default used.
  // A count beyond what a process can start threads for is reported and capped.
  const NumberCase cases[] = {
      {"concurrency = 8", 8, {}, {}},
      {"concurrency = 256", 256, {}, {}},
      {"concurrency = 257",
       256,
       {"Wrong concurrency (257): at most 256 upload workers are started"},
       {"Use concurrency (256)"}},
      {"concurrency = 1000000",
       256,
       {"Wrong concurrency (1000000): at most 256 upload workers are started"},
       {"Use concurrency (256)"}},
      {"concurrency = 2s",  // the duration rule reads 2000000000
       256,
       {"Wrong concurrency (2s): at most 256 upload workers are started"},
       {"Use concurrency (256)"}},
      {"concurrency = two", 4, {}, {}},
      {"concurrency = 1.5", 4, {}, {}},
      {"concurrency = 0",
       4,
       {"Wrong concurrency (0): at least one upload worker is needed"},
       {"Use default concurrency (4)"}},
      {"concurrency = -2",
       4,
       {"Wrong concurrency (-2): at least one upload worker is needed"},
       {"Use default concurrency (4)"}},
  };
  CheckNumberCases(cases, [](const Config& cfg) { return cfg.Concurrency; });
}

// Bytes per second as a number or a size; absent, empty or 0 limit nothing, and so does a value
// that reads as neither (said once).
TEST_F(LoadTest, BandwidthLimit) {
  // Units count in steps of 1024 however they are written: 512KiB is 524288, 10MB is 10485760 and
  // 1.5m is 1572864. Unlike segment_size, a value that is no size does not keep its duration
  // reading: "2s" ends as 0 and not as 2000000000.
  const NumberCase cases[] = {
      {"", 0, {}, {}},
      {"bandwidth_limit =", 0, {}, {}},
      {"bandwidth_limit = 0", 0, {}, {}},
      {"bandwidth_limit = 1048576", 1048576, {}, {}},
      {"bandwidth_limit = 10MB", 10485760, {}, {}},
      {"bandwidth_limit = 512KiB", 524288, {}, {}},
      {"bandwidth_limit = 1.5m", 1572864, {}, {}},
      {"bandwidth_limit = 5m", 5242880, {}, {}},  // a size, not five minutes
      {"bandwidth_limit = 2s",
       0,
       {std::string("Wrong bandwidth_limit (2s): ") + kSizeError},
       {"Uploads are not limited (bandwidth_limit 0)"}},
      {"bandwidth_limit = 10 MB/s",
       0,
       {std::string("Wrong bandwidth_limit (10 MB/s): ") + kSizeError},
       {"Uploads are not limited (bandwidth_limit 0)"}},
  };
  CheckNumberCases(cases, [](const Config& cfg) { return cfg.Bandwidth_limit; });

  // `vesk config check` knows the key and reads its value as a size.
  const std::pair<const char*, std::vector<std::string>> lint[] = {
      {"bandwidth_limit = 10MB", {}},
      {"bandwidth_limit = 0", {}},
      {"bandwidth_limit = fast", {"[global] bandwidth_limit = fast does not read as its type: the default is used"}},
  };
  for (const auto& [line, findings] : lint) {
    // The check works on the parsed INI file and not on a loaded Config, so it is given a file of
    // its own and Load is not called.
    test::WriteFile(dir_ / "lint.conf", std::string("[global]\nkey = k\n") + line + "\n");
    auto file = ini::File::Load(dir_ / "lint.conf");
    ASSERT_TRUE(file.ok()) << line;
    // A key the check does not know would be a finding as well, so the empty lists also show that
    // it knows this one.
    EXPECT_EQ(LintConfig(file.value()), findings) << line;
  }
}

// A good value is kept as the text from the file, so "1h30m" is not rewritten. Whatever does not
// come to at least one second is reported and replaced by "5m". The last case fits into 64 bits as
// a count of minutes, but not after multiplication by 60.
TEST_F(LoadTest, CheckerIntervalOfZeroSecondsFallsBackToTheDefault) {
  // Passes would otherwise run back to back, listing the container without pause.
  struct Case {
    std::string value;
    std::string want;
    bool reported;
  };
  const Case cases[] = {
      {"30s", "30s", false},
      {"1h30m", "1h30m", false},
      {"0", "5m", true},
      {"0s", "5m", true},
      {"300", "5m", true},  // a number without unit
      {"garbage", "5m", true},
      {"99999999999999999999s", "5m", true},  // beyond 64 bits
      {"9223372036854775807m", "5m", true},   // overflows when turned into seconds
  };
  for (const auto& c : cases) {
    LogCapture log("debug");
    auto cfg = LoadText("[global]\nkey = k\nchecker_interval = " + c.value + "\n");
    ASSERT_TRUE(cfg) << c.value;
    EXPECT_EQ(cfg->Checker_interval, c.want) << c.value;
    // The message quotes the value as it was written, so the user can find it in the file.
    if (c.reported) {
      ExpectLog(log,
                {"Wrong checker_interval (" + c.value +
                 "): the interval must be a duration of at least one second such as 30s, 5m or 1h"},
                {"Use default checker_interval (5m)"}, {"Total folders: 0"}, c.value);
    } else {
      ExpectLog(log, {}, {}, {"Total folders: 0"}, c.value);
    }
  }
}

// insecure and use_slo are read but change nothing: one line each says so when the file sets them.
TEST_F(LoadTest, KeysWithoutEffectAreReportedOnce) {
  struct Case {
    std::string lines;
    // The messages repeat the word from the file, "no" for use_slo, and not the boolean it stands
    // for.
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"", {}},
      {"insecure = true\n", {"insecure (true) has no effect: TLS certificates are always verified"}},
      {"insecure = false\nuse_slo = no\n",
       {"insecure (false) has no effect: TLS certificates are always verified",
        "use_slo (no) has no effect: files above segment_size always go up as Static Large Objects"}},
  };
  for (const auto& c : cases) {
    LogCapture log("debug");
    ASSERT_TRUE(LoadText("[global]\nkey = k\n" + c.lines)) << c.lines;
    std::vector<std::string> said;
    // Picks out the lines in question, because the cluster line and the number of folders are
    // logged at info level too.
    for (const auto& m : log.Messages("INFO"))
      if (m.find("has no effect") != std::string::npos) said.push_back(m);
    EXPECT_EQ(said, c.said) << c.lines;
  }
}

// Zero is a valid age here, with or without a unit, while checker_interval refuses it. Text that
// is no duration, or one beyond 64 bits, is reported and replaced by 24h.
TEST_F(LoadTest, PurgeMinAgeAllowsZeroAndFallsBackOnGarbage) {
  struct Case {
    std::string line;  // empty: the key is absent
    std::string want;
    // The age in seconds: 24h is 86400 and 2h is 7200.
    std::optional<int64_t> seconds;
    bool reported;
  };
  const Case cases[] = {
      {"", "24h", 86400, false},
      {"purge_min_age = 2h", "2h", 7200, false},
      {"purge_min_age = 0s", "0s", 0, false},
      {"purge_min_age = 0", "0", 0, false},
      {"purge_min_age = soon", "24h", 86400, true},
      {"purge_min_age = 99999999999999999999s", "24h", 86400, true},
  };
  for (const auto& c : cases) {
    LogCapture log("debug");
    auto cfg = LoadText("[global]\nkey = k\n" + c.line + "\n");
    ASSERT_TRUE(cfg) << c.line;
    EXPECT_EQ(cfg->Purge_min_age, c.want) << c.line;
    // Reads the stored text again, which shows that what the loader accepts or puts in its place
    // can be turned into seconds later.
    EXPECT_EQ(DurationSecondsOrZero(cfg->Purge_min_age), c.seconds) << c.line;
    if (c.reported) {
      // "purge_min_age = " has 16 characters, so substr(16) leaves just the value, such as "soon",
      // which the message quotes.
      ExpectLog(log,
                {"Wrong purge_min_age (" + c.line.substr(16) + "): the age must be a duration such as 24h, 30m or 0s"},
                {"Use default purge_min_age (24h)"}, {"Total folders: 0"}, c.line);
    } else {
      ExpectLog(log, {}, {}, {"Total folders: 0"}, c.line);
    }
  }
}

// The three sections play different parts: z sets little, a has no container and shows the
// defaults, and m sets nearly everything. Their names are not in alphabetical order, so a loader
// that sorted them would fail. Mode words are accepted in any case and stored in lower case.
TEST_F(LoadTest, FoldersInFileOrderWithDefaultsAndNormalisedValues) {
  auto c = LoadText(
      "[global]\nkey = k\nsegment_container_prefix = pre_\n"
      "[/data/z]\ncontainer = zc\nmode = ARCHIVE\n"
      "[/data/a]\nmode = mirror\n"
      "[/data/m]\ncontainer = mc\nsegment_container = own\nmode = Archive\n"
      "file_patterns = *.txt, *.log\\,old\nmetadata = owner:alice, project:x:y, solo, a:\n"
      "expired_after = 60d\nkeep_local_files = 2h\nstorage_policy = gold\n"
      "anchor = 3\nanchor_divider = 64\nmin_divider = 4\nmax_multiplier = 8\n"
      "slide_window = 48\nassign_avg = 1MB\nname = ignored\nfullpath = ignored\n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Objects.size(), 3u);
  const Folder& z = c->Objects[0];
  const Folder& a = c->Objects[1];
  const Folder& m = c->Objects[2];
  EXPECT_EQ(z.Name, "/data/z");
  EXPECT_EQ(z.Container, "zc");
  // Put together from the global prefix and the folder's container, "pre_" and "zc", because the
  // section names no segment container.
  EXPECT_EQ(z.Segment_container, "pre_zc");
  EXPECT_EQ(z.Mode, "archive");

  EXPECT_EQ(a.Name, "/data/a");
  EXPECT_EQ(a.Mode, "sync");  // an unknown mode is sync, silently
  // Without a container nothing follows the prefix.
  EXPECT_EQ(a.Segment_container, "pre_");
  EXPECT_EQ(a.Keep_local_files, "1d");
  EXPECT_EQ(a.Expired_after, "");
  EXPECT_TRUE(a.File_patterns.empty());
  EXPECT_TRUE(a.Metadata.empty());
  // From here on the defaults of a folder that sets none of these keys. The bounds and buffer
  // values are in bytes: 536870912 is 512 MiB and 1073741824 is 1 GiB.
  EXPECT_EQ(a.Anchor, 1u);
  EXPECT_EQ(a.Anchor_upper_bound, 536870912u);
  EXPECT_EQ(a.Anchor_lower_bound, 1048576u);
  EXPECT_EQ(a.Anchor_divider, 128u);
  EXPECT_EQ(a.Min_divider, 2u);
  EXPECT_EQ(a.Max_multiplier, 2u);
  EXPECT_EQ(a.Buffer_read_gate, 536870912u);
  EXPECT_EQ(a.Buffer_read_size, 1073741824u);
  EXPECT_EQ(a.Slide_window, 64);
  EXPECT_EQ(a.Assign_avg, 0u);

  EXPECT_EQ(m.Name, "/data/m");
  // Name comes from the section header and Fullpath stays empty, although the section has keys
  // called name and fullpath.
  EXPECT_EQ(m.Fullpath, "");
  // A segment container given in the section is taken as it is, without the prefix.
  EXPECT_EQ(m.Segment_container, "own");
  EXPECT_EQ(m.Mode, "archive");
  // The backslash keeps the second comma inside the pattern, so the list has two items and not
  // three.
  EXPECT_EQ(m.File_patterns, (std::vector<std::string>{"*.txt", "*.log,old"}));
  // An entry must split at its colons into exactly two parts. "project:x:y" gives three and "solo"
  // one, so both are dropped; "a:" gives two, the second of them empty, and stays.
  EXPECT_EQ(m.Metadata, (std::vector<std::string>{"owner:alice", "a:"}));
  EXPECT_EQ(m.Expired_after, "60d");
  EXPECT_EQ(m.Keep_local_files, "2h");
  EXPECT_EQ(m.Storage_policy, "gold");
  EXPECT_EQ(m.Anchor, 3u);
  EXPECT_EQ(m.Anchor_divider, 64u);
  EXPECT_EQ(m.Min_divider, 4u);
  EXPECT_EQ(m.Max_multiplier, 8u);
  EXPECT_EQ(m.Slide_window, 48);
  EXPECT_EQ(m.Assign_avg, 0u);  // not a size key: "1MB" is no integer

  // The message shows the parts after the split, which is why the colons of "project:x:y" appear
  // as blanks.
  EXPECT_EQ(Errors(),
            (std::vector<std::string>{"Wrong metadata format: [project x y]", "Wrong metadata format: [solo]"}));
  // The folder lines follow the total in file order, and a folder without a container is listed
  // too, with an empty name.
  EXPECT_EQ(Infos(), (std::vector<std::string>{
                         "Swift cluster: , User: ", "Total folders: 3", "folder: /data/z, container: zc (archive mode)",
                         "folder: /data/a, container:  (sync mode)", "folder: /data/m, container: mc (archive mode)"}));
}

// Folder keys that take a size follow the same units as the global ones: 2t is 2 * 1024^4 =
// 2199023255552. A value that is no size, or is 0 as in "0MB", is reported and the default stays.
TEST_F(LoadTest, FolderSizeKeys) {
  struct Case {
    std::string line;
    // Points to the member the line is meant to set, so that one loop can check different fields
    // of the folder.
    uint64_t Folder::*field;
    uint64_t want;
    std::vector<std::string> errors, infos;
  } cases[] = {
      {"anchor_upper_bound = 1GB", &Folder::Anchor_upper_bound, 1073741824, {}, {}},
      {"anchor_lower_bound = 4096", &Folder::Anchor_lower_bound, 4096, {}, {}},
      {"buffer_read_size = 512KiB", &Folder::Buffer_read_size, 524288, {}, {}},
      {"buffer_read_gate = 2t", &Folder::Buffer_read_gate, 2199023255552, {}, {}},
      {"buffer_read_size = 2 GB",
       &Folder::Buffer_read_size,
       1073741824,
       {std::string("Wrong buffer_read_size (2 GB): ") + kSizeError},
       {"Use default buffer_read_size (1073741824)"}},
      {"anchor_lower_bound = 0MB",
       &Folder::Anchor_lower_bound,
       1048576,
       {std::string("Wrong anchor_lower_bound (0MB): ") + kSizeError},
       {"Use default anchor_lower_bound (1048576)"}},
  };
  for (const auto& c : cases) {
    LogCapture log("debug");
    auto cfg = LoadText("[global]\nkey = k\n[/data/f]\ncontainer = f\n" + c.line + "\n");
    ASSERT_TRUE(cfg) << c.line;
    ASSERT_EQ(cfg->Objects.size(), 1u);
    EXPECT_EQ(cfg->Objects[0].*c.field, c.want) << c.line;
    ExpectLog(log, c.errors, c.infos, {"Total folders: 1", "folder: /data/f, container: f (sync mode)"}, c.line);
  }
}

// "/data/backup.old" takes from "/data/backup" the keys it does not set itself. The parent remains
// a folder in its own right, so there are three objects and the child is the second.
TEST_F(LoadTest, FolderInheritsMissingKeysFromItsParentSection) {
  auto c = LoadText(
      "[global]\nkey = k\ncontainer = from-global\n"
      "[/data/backup]\ncontainer = c1\nmode = archive\nanchor_upper_bound = 1GB\n"
      "[/data/backup.old]\nmode = sync\n"
      "[/data/solo.old]\n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Objects.size(), 3u);
  const Folder& old = c->Objects[1];
  EXPECT_EQ(old.Name, "/data/backup.old");
  EXPECT_EQ(old.Container, "c1");
  // Built from the inherited container, so the parent's keys must be looked up before this name is
  // put together.
  EXPECT_EQ(old.Segment_container, ".segment_c1");
  EXPECT_EQ(old.Mode, "sync");
  EXPECT_EQ(old.Anchor_upper_bound, 1073741824u);  // the size reading applies to inherited text too
  // There is no section "/data/solo", so nothing is inherited, although [global] has a container
  // key.
  const Folder& solo = c->Objects[2];
  EXPECT_EQ(solo.Container, "");  // [global] keys never apply to folders
  EXPECT_EQ(solo.Segment_container, ".segment_");
}

// Sections called global or default are not folders in any of the spellings used here, so one
// object is left. The settings come from the exact name "global" alone: the user in [Global] does
// not replace "right".
TEST_F(LoadTest, SectionsThatAreNeitherGlobalNorFolders) {
  auto c = LoadText(
      "stray = before any section\n"
      "[global]\nkey = k\nuser = right\n"
      "[DEFAULT]\ncontainer = d\n[default]\ncontainer = d2\n"
      "[Global]\nuser = wrong\ncontainer = g\n[GLOBAL]\ncontainer = g2\n"
      "[/data/x]\ncontainer = x\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->User, "right");
  ASSERT_EQ(c->Objects.size(), 1u);
  EXPECT_EQ(c->Objects[0].Name, "/data/x");
}

TEST_F(LoadTest, GlobalLookupIsCaseSensitive) {
  EXPECT_FALSE(LoadText("[Global]\nkey = k\n"));
  // The text in brackets is the INI reader's own error, passed on inside the loader's message.
  EXPECT_EQ(Errors(), (std::vector<std::string>{"No global section! (section \"global\" does not exist)"}));
}

// These failures go to standard output and not to the log, so the test captures that stream.
TEST_F(LoadTest, UnusableFilesArePrintedAndGiveNothing) {
  struct Case {
    std::string text;  // empty: no file at all
    std::string reason;
  } cases[] = {
      {"", "open %s: No such file or directory"},
      {"[global\nkey = k\n", "line 1: section header \"[global\" has no closing \"]\""},
      {"[global]\nkey = \"\"\"never closed\n", "line 2: value of key \"key\" opened with \"\"\" is never closed"},
  };
  for (const auto& c : cases) {
    // The file for the first case is not written, so opening it must fail.
    std::string path = dir_ / (c.text.empty() ? "missing.conf" : "bad.conf");
    if (!c.text.empty()) test::WriteFile(path, c.text);
    // Only the reason for the missing file contains %s for the path. The others are used as they
    // stand.
    std::string reason = c.text.empty() ? Format(c.reason, path) : c.reason;
    ::testing::internal::CaptureStdout();
    // Called directly because LoadText would first write a file.
    std::optional<Config> cfg = Load(path, "");
    // Also ends the capture, which has to happen before the next case can start one.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(cfg);
    EXPECT_EQ(out, "Unable to parse " + path + " (" + reason + ")\n");
  }
}

// The password is a fallback: a key in the file takes precedence over it.
TEST_F(LoadTest, PasswordArgumentFillsAMissingKey) {
  auto c = LoadText("[global]\nuser = u\n", "given");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, "given");
  auto own = LoadText("[global]\nkey = own\n", "given");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Key, "own");
}

// The mapping reports an error for "objects" but goes on, so concurrency, which comes after it,
// still becomes 5. Loading succeeds and the folders are counted as usual.
TEST_F(LoadTest, GlobalMappingErrorOnlySuppressesTheClusterLine) {
  // `objects` names the folder list, which no key can fill.
  auto c = LoadText("[global]\nkey = k\nuser = u\nobjects = x\nconcurrency = 5\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Concurrency, 5);
  EXPECT_EQ(Infos(), (std::vector<std::string>{"Total folders: 0"}));
}

}  // namespace
}  // namespace vesk
