// `vesk config check`: findings per file against the local Swift, and nothing created.
#include "vesk/cli/config_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/support.h"
#include "tests/support/swift_support.h"

namespace vesk {
namespace {

using test::TempDir;

// Keeps the exit status and the text of one call together, so that a failing status can be
// reported with the output that explains it.
struct Checked {
  int status;
  std::string out;
};

// The stream is local to the call, so `out` holds the findings of these files alone. ConfigCheck
// has to finish before the text is taken, because it is what fills the stream.
Checked Check(const std::vector<std::string>& files) {
  std::ostringstream out;
  int status = ConfigCheck(files, out);
  return {status, out.str()};
}

// Only the key varies: a case with a wrong or empty key differs from the clean one in that single
// value. The text ends with a line break and stays inside [global], so a caller can append more
// global keys, such as "recursive = maybe", before it opens a folder section.
std::string Global(const std::string& key) {
  const test::SwiftEnv env = test::LocalSwift();
  return "[global]\nauth = " + env.auth + "\nuser = " + env.user + "\nkey = " + key + "\n";
}

// Each case is one file; `status` is the command's, `lines` must each appear in its output
// (after the file's path), `absent` must not.
TEST(ConfigCheck, FindingsPerFile) {
  // Has to come before the table, whose texts call LocalSwift() while the array is being built.
  VESK_REQUIRE_LOCAL_SWIFT();
  TempDir dir;
  std::filesystem::create_directories(dir / "data");
  const std::string data = dir / "data";
  // A fresh name matters for the last assertion: a container left by an earlier run under a fixed
  // name would look as if the check had created it.
  const std::string container = test::UniqueName("check");
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"clean",
       Global(test::LocalSwift().key) + "[" + data + "]\ncontainer = " + container + "\n",
       0,
       {"login to " + test::LocalSwift().auth + " as " + test::LocalSwift().user + ": ok",
        "storage policies: ", "[" + data + "] ok: container " + container + " (sync mode"},
       {"unknown key", "skipped"}},
      {"unknown keys and replaced values warn only",
       Global(test::LocalSwift().key) + "concurency = 3\nrecursive = maybe\ninsecure = true\n[" + data +
           "]\ncontainer = " + container + "\nmode = mirror\nkeep_local_files = soon\nfile_pattern = *.txt\n",
       0,
       {"[global] unknown key concurency (ignored)",
        "[global] recursive = maybe does not read as its type: the default is used",
        "[global] insecure has no effect: TLS certificates are always verified",
        "[" + data + "] mode = mirror is neither archive nor sync: sync is used",
        "[" + data + "] keep_local_files = soon is not a duration",
        "[" + data + "] unknown key file_pattern (ignored)"},
       {}},
      {"missing policy skips the folder",
       Global(test::LocalSwift().key) + "[" + data + "]\ncontainer = " + container +
           "\nstorage_policy = Standard-Replica-Nowhere\n",
       1,
       {"[" + data +
        "] storage policy 'Standard-Replica-Nowhere' does not exist on the cluster: the folder would be "
        "skipped"},
       {}},
      {"missing folder",
       Global(test::LocalSwift().key) + "[" + (dir / "nowhere") + "]\ncontainer = c\n",
       1,
       {"[" + (dir / "nowhere") + "] folder cannot be resolved"},
       {}},
      {"wrong key",
       Global("not-the-key") + "[" + data + "]\ncontainer = " + container + "\n",
       1,
       {"login to " + test::LocalSwift().auth + " as " + test::LocalSwift().user + " failed: "},
       {}},
      {"no key", Global("") + "[" + data + "]\n", 1, {"no key: the agent asks for the password"}, {"login"}},
      {"not a configuration", "[global\n", 1, {"cannot be read as a configuration"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "vesk.conf";
    // One path serves the whole table; it is also the prefix that the output lines are compared
    // with.
    test::WriteFile(path, c.text);
    Checked r = Check({path});
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const auto& line : c.lines)
      EXPECT_NE(r.out.find(path + ": " + line), std::string::npos) << line << "\n" << r.out;
    for (const auto& word : c.absent) EXPECT_EQ(r.out.find(word), std::string::npos) << word << "\n" << r.out;
    // One line per finding, each naming the file.
    std::istringstream lines(r.out);
    // rfind with position 0 can match only at the start of the line, so it gives 0 when the path
    // leads the line and npos otherwise.
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind(path + ": ", 0), 0u) << line;
  }
  // Nothing was created on the cluster.
  auto conn = test::LocalSwiftConnection();
  ASSERT_TRUE(conn.ok());
  // Several cases name this container and log in successfully, so a check that created containers
  // would have left it here.
  EXPECT_FALSE(conn.value().HeadContainer(container).ok()) << "the check created the container";
}

// Two files: the failing one makes the status non-zero; the good one is still checked.
TEST(ConfigCheck, EveryFileIsChecked) {
  VESK_REQUIRE_LOCAL_SWIFT();
  TempDir dir;
  test::WriteFile(dir / "bad.conf", "no sections at all\n");
  test::WriteFile(dir / "good.conf", Global(test::LocalSwift().key));
  // The bad file goes first on purpose: a check that stopped at the first failure would never
  // print the login line of good.conf.
  Checked r = Check({dir / "bad.conf", dir / "good.conf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(dir / "good.conf" + std::string(": login to")), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vesk
