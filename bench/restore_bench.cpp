// Restore beside `swift download` (python3-swiftclient), in the same run, against the local
// Swift: a container of many small objects and one of a single large object (an SLO, as the
// agent stores it), each restored `--repeats` times into a fresh folder by both tools at the
// same concurrency. Prints the median seconds of each and their ratio (vesk / swift; below 1:
// vesk is faster). Figures, not a test.
//
//   ./build/bench/restore_bench [--repeats 3] [--small 1000x64K] [--big 1G] [--concurrency 2]
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/log.h"
#include "vesk/config/config.h"
#include "vesk/store/connection.h"
#include "vesk/store/swift_object.h"

namespace {

using vesk::Connection;

// Turns a size such as 64K into bytes: the suffix, in either case, picks the unit and is cut off
// before the number is parsed, so 64K gives 64 * 1024 = 65536. Without a suffix the number counts
// as bytes. Text that doesn't start with a number, the empty string included, makes std::stoull
// throw.
uint64_t SizeOf(std::string s) {
  uint64_t unit = 1;
  const char last = s.empty() ? '\0' : static_cast<char>(std::toupper(s.back()));
  if (last == 'K') unit = 1024;
  if (last == 'M') unit = 1024 * 1024;
  if (last == 'G') unit = 1024ULL * 1024 * 1024;
  if (unit > 1) s.pop_back();
  return std::stoull(s) * unit;
}

// A variable that is set but empty counts as unset and yields the fallback.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Writes in blocks of 2^17 words of 8 bytes, which is 1 MiB; the last write is cut to what
// remains. The same seed and size give the same bytes on every run.
void WriteRandom(const std::string& path, uint64_t size, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Wall time of a shell command, including the start of the shell and of the tool. A nonzero status
// is reported on stderr and the time is returned all the same.
double Seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return s;
}

// Takes its own copy because it sorts. An even count averages the two middle values, so 1, 2, 4, 5
// gives 3; an empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

struct Case {
  std::string label;
  uint64_t count;
  uint64_t size;
};

}  // namespace

int main(int argc, char** argv) {
  int repeats = 3;
  int concurrency = 2;
  std::string small = "1000x64K", big = "1G";
  // Options are read in pairs of name and value; a name left at the end without a value is
  // ignored, as is an unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--repeats") repeats = std::stoi(v);
    if (a == "--small") small = v;
    if (a == "--big") big = v;
    if (a == "--concurrency") concurrency = std::stoi(v);
  }
  const std::string auth = Env("VESK_TEST_SWIFT_AUTH", "http://127.0.0.1:8080/auth/v1.0");
  const std::string user = Env("VESK_TEST_SWIFT_USER", "test:tester");
  const std::string key = Env("VESK_TEST_SWIFT_KEY", "testing");
  const std::string work =
      (std::filesystem::temp_directory_path() / ("vesk-restore-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(work);
  // The log lies beside the work folder, not in it, so it outlives the removal at the end of each
  // case.
  vesk::log::LogInit(work + "-upload.log", "INFO");  // the uploads' lines, not on the terminal
  Connection conn(user, key, auth, "vesk/bench");
  if (vesk::Error e = conn.LogIn(); !e.ok()) {
    std::fprintf(stderr, "no local Swift: %s\n", e.message().c_str());
    return 1;
  }
  const auto x = small.find('x');
  // 1000x64K becomes 1000 files of 65536 bytes; the big case is one file of the whole size.
  const std::vector<Case> cases = {{"small " + small, std::stoull(small.substr(0, x)), SizeOf(small.substr(x + 1))},
                                   {"big " + big, 1, SizeOf(big)}};
  std::printf("restore beside swift download: %d repeats, concurrency %d (medians in seconds)\n", repeats, concurrency);
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    const std::string src = work + "/src" + std::to_string(ci);
    std::filesystem::create_directories(src);
    const std::string container = "vesk-bench-" + std::to_string(::getpid()) + "-" + std::to_string(ci);
    vesk::Folder folder;
    // std::filesystem::canonical needs an existing path, so the folder is created first. The
    // resulting name also serves as the config section and the --folder argument, and these must
    // agree.
    folder.Name = folder.Fullpath = std::filesystem::canonical(src).string();
    folder.Container = container;
    folder.Segment_container = ".segment_" + container;
    (void)conn.PutContainer(folder.Container, {});
    (void)conn.PutContainer(folder.Segment_container, {});
    // Uploaded by the agent's own code, a few at a time.
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 4; ++t) {
      uploaders.emplace_back([&] {
        // The shared counter gives each index to exactly one thread. With a count of 1, three of
        // the four threads end at once.
        for (uint64_t i; (i = next.fetch_add(1)) < c.count;) {
          const std::string name = "f" + std::to_string(i);
          // Seeding with the index gives each file its own content.
          WriteRandom(src + "/" + name, c.size, static_cast<uint32_t>(i));
          auto job = vesk::newSwiftObject("bench.conf", folder, vesk::kDefaultSegmentSize, name, src + "/" + name,
                                          std::make_shared<vesk::Headers>());
          if (job.Put(conn) < 0) std::fprintf(stderr, "upload of %s failed\n", name.c_str());
        }
      });
    }
    // The timed restores must not begin before the last upload has ended.
    for (auto& t : uploaders) t.join();
    const std::string config = work + "/bench" + std::to_string(ci) + ".conf";
    // The temporary stream closes at the end of this statement, so the config is complete on disk
    // before a restore reads it.
    std::ofstream(config) << "[global]\nuser = " << user << "\nkey = " << key << "\nauth = " << auth
                          << "\nconcurrency = " << concurrency << "\nhash_cache = off\n[" << folder.Name
                          << "]\ncontainer = " << container << "\n";
    std::vector<double> ours, theirs;
    for (int r = 0; r < repeats; ++r) {
      const std::string a = work + "/vesk-out", b = work + "/swift-out";
      // Both targets are emptied outside the timed calls, so neither tool finds files from an
      // earlier repeat.
      std::filesystem::remove_all(a);
      std::filesystem::remove_all(b);
      ours.push_back(Seconds(std::string(VESK_BIN) + " restore --config " + config + " --folder " + folder.Name +
                             " --to " + a + " --log-file " + work + "/restore.log > /dev/null"));
      theirs.push_back(Seconds("swift -q -A " + auth + " -U " + user + " -K " + key + " download " + container +
                               " -D " + b + " --object-threads " + std::to_string(concurrency) + " > /dev/null"));
    }
    const double m_ours = Median(ours), m_theirs = Median(theirs);
    // For 1000x64K this is 65536000 bytes, or 62.5 MiB; a median of 2.5 s then prints as 25 MiB/s.
    const double bytes = static_cast<double>(c.count * c.size);
    std::printf("%-16s vesk restore %7.2f s (%6.1f MiB/s)   swift download %7.2f s (%6.1f MiB/s)   ratio %.2f\n",
                c.label.c_str(), m_ours, bytes / m_ours / 1048576, m_theirs, bytes / m_theirs / 1048576,
                m_theirs > 0 ? m_ours / m_theirs : 0);
    // Shows this case's line at once even when stdout is a pipe or file, as the next case can take
    // long.
    std::fflush(stdout);
    std::system(
        ("swift -q -A " + auth + " -U " + user + " -K " + key + " delete " + container + " > /dev/null 2>&1").c_str());
    std::system(("swift -q -A " + auth + " -U " + user + " -K " + key + " delete " + folder.Segment_container +
                 " > /dev/null 2>&1")
                    .c_str());
    // Frees the sources and both outputs before the next case, which creates the work folder again
    // along with its own source folder.
    std::filesystem::remove_all(work);
  }
  return 0;
}
