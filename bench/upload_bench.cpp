// Upload throughput and memory against the local Swift, directly and through a loopback relay
// that behaves like a slow link (bench/delay_relay.h). Workloads: many small files, a few
// medium files (single PUTs), one large file as a Static Large Object; each at several worker
// counts, with a fresh process per run so that CPU time and peak resident memory are the
// run's own (the bench runs itself with --run and reads the child's resource usage). The curl
// reference sends the same bytes with libcurl, one PUT after another (the large file as its
// segments), without hashing. Prints medians of wall time, CPU seconds per GiB, peak RSS and
// the connections opened, and the ratio of each vesk run to the curl reference.
//
// The dedup workload uploads one random file per SIZE@ANCHOR deduplicated into fresh
// containers, then a second version of it with --insert bytes put in its middle, beside the
// plain Static Large Object upload of the first version (segments of the --big segment size).
// It prints, besides wall time, CPU and RSS, the requests sent and the bytes stored (the chunk
// bytes the upload stored; the whole file for the Static Large Object), and each run's ratio to
// the Static Large Object upload (the second version's also to the first's).
//
// The limit workload uploads the medium files through a connection whose uploads are limited to
// --limit bytes per second (bandwidth_limit), at each worker count, and prints the rate the
// request bodies achieved over the run's wall time beside the limit (goal: within 5 %).
//
// Usage: upload_bench [--dir D] [--repeats N] [--small COUNTxSIZE] [--medium COUNTxSIZE]
//                     [--big SIZExSEGMENT] [--workloads small,medium,big,dedup,limit]
//                     [--dedup SIZE@ANCHOR,...] [--insert SIZE]
//                     [--concurrency 1,8,32] [--paths direct,relay] [--delay-ms 10]
//                     [--rate-mib 100] [--curl-in-flight 1,3] [--limit SIZE]
// Sizes take K, M and G suffixes (powers of 1024). VESK_BENCH_LOG_LEVEL=debug makes the runs log
// every request step to DIR/bench.log. A quick run:
//   upload_bench --repeats 1 --small 100x64K --medium 4x16M --big 256Mx64M --dedup 256M@20,64M@16
// The upload rate limit alone:
//   upload_bench --repeats 1 --workloads limit --medium 8x16M --limit 16M --concurrency 1,4 --paths direct
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/delay_relay.h"
#include "vesk/base/logging.h"
#include "vesk/config/config.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/connection.h"
#include "vesk/store/http.h"
#include "vesk/store/swift_object.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;
constexpr int kSwiftPort = 8080;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

uint64_t ParseSize(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  switch (end && *end ? std::toupper(static_cast<unsigned char>(*end)) : 0) {
    case 'K':
      v *= 1024;
      break;
    case 'M':
      v *= kMiB;
      break;
    case 'G':
      v *= kGiB;
      break;
    default:
      break;
  }
  return static_cast<uint64_t>(v);
}

std::pair<uint64_t, uint64_t> ParsePair(const std::string& text) {
  auto x = text.find('x');
  if (x == std::string::npos) return {ParseSize(text), 0};
  return {ParseSize(text.substr(0, x)), ParseSize(text.substr(x + 1))};
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

struct Options {
  std::string dir = "/tmp/vesk-upload-bench";
  int repeats = 3;
  uint64_t small_count = 1000, small_size = 64 * 1024;
  uint64_t medium_count = 8, medium_size = 64 * kMiB;
  uint64_t big_size = kGiB, big_segment = 100 * kMiB;
  std::vector<std::string> workloads = {"small", "medium", "big", "dedup"};
  // Deduplicated uploads: file size and chunking anchor of each case; bytes inserted in the
  // middle for the second version.
  std::vector<std::pair<uint64_t, uint64_t>> dedup = {{kGiB, 20}, {512 * kMiB, 16}};
  uint64_t insert = kMiB;
  std::vector<int> concurrency = {1, 8, 32};
  std::vector<std::string> paths = {"direct", "relay"};
  int delay_ms = 10;
  uint64_t rate = 100 * kMiB;
  std::vector<int> curl_in_flight = {1};
  uint64_t limit = 16 * kMiB;  // bytes per second of the limit workload
};

// The files of a workload and the segment size its uploads use.
struct Workload {
  std::string name;
  std::vector<std::string> files;
  uint64_t bytes = 0;
  uint64_t segment = 0;
};

void MakeFile(const std::string& path, uint64_t size, uint64_t seed) {
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(kMiB / 8);
  for (uint64_t done = 0; done < size; done += kMiB) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kMiB, size - done)));
  }
}

Workload MakeWorkload(const Options& o, const std::string& workload) {
  // The limit workload sends the medium files.
  const std::string name = workload == "limit" ? "medium" : workload;
  Workload w;
  w.name = workload;
  uint64_t count = 1, size = o.big_size;
  w.segment = o.big_segment;
  if (name == "small") {
    count = o.small_count;
    size = o.small_size;
    w.segment = 100 * kMiB;
  } else if (name == "medium") {
    count = o.medium_count;
    size = o.medium_size;
    w.segment = std::max<uint64_t>(size, 100 * kMiB);
  }
  const std::string folder = o.dir + "/" + name + "-" + std::to_string(size);
  std::filesystem::create_directories(folder);
  for (uint64_t i = 0; i < count; ++i) {
    w.files.push_back(folder + "/f" + std::to_string(i) + ".bin");
    MakeFile(w.files.back(), size, 1000 * size + i);
    w.bytes += size;
  }
  return w;
}

// The two versions of a dedup case: random bytes, and the same with `insert` random bytes put
// in the middle.
std::pair<std::string, std::string> MakeDedupFiles(const Options& o, uint64_t size) {
  const std::string folder = o.dir + "/dedup-" + std::to_string(size);
  std::filesystem::create_directories(folder);
  const std::string v1 = folder + "/v1.bin", v2 = folder + "/v2-" + std::to_string(o.insert) + ".bin";
  MakeFile(v1, size, 7 * size + 1);
  if (!std::filesystem::exists(v2) || std::filesystem::file_size(v2) != size + o.insert) {
    const std::string inserted = folder + "/insert.bin";
    MakeFile(inserted, o.insert, 7 * size + 2);
    std::ifstream a(v1, std::ios::binary), b(inserted, std::ios::binary);
    std::ofstream out(v2, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(kMiB);
    auto copy = [&](std::ifstream& in, uint64_t n) {
      while (n > 0) {
        const auto k = static_cast<std::streamsize>(std::min<uint64_t>(n, buf.size()));
        in.read(buf.data(), k);
        out.write(buf.data(), k);
        n -= static_cast<uint64_t>(k);
      }
    };
    copy(a, size / 2);
    copy(b, o.insert);
    copy(a, size - size / 2);
  }
  return {v1, v2};
}

std::string AuthUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/auth/v1.0"; }

vesk::Connection Login(const std::string& auth) {
  vesk::Connection conn(Env("VESK_TEST_SWIFT_USER", "test:tester"), Env("VESK_TEST_SWIFT_KEY", "testing"), auth,
                        "vesk-bench");
  if (vesk::Error err = conn.LogIn(); !err.ok()) {
    std::fprintf(stderr, "login failed: %s\n", err.message().c_str());
    std::exit(2);
  }
  return conn;
}

const std::string& Container() {
  static const std::string name = "upload-bench-" + std::to_string(::getpid());
  return name;
}

// --- one run, in its own process ------------------------------------------------------------

// vesk: `concurrency` workers, each with its copy of the connection, take the files in turn.
// With a `limit` (bytes per second) their uploads share it; `sent` receives the body bytes.
bool RunVesk(const Workload& w, int concurrency, const std::string& auth, const std::string& container,
             uint64_t limit = 0, uint64_t* sent = nullptr) {
  vesk::Connection conn = Login(auth);
  conn.SetUploadLimit(limit);
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int i = 0; i < concurrency; ++i) {
    workers.emplace_back([&] {
      vesk::Connection mine = conn;
      for (size_t k; (k = next.fetch_add(1)) < w.files.size();) {
        vesk::Folder folder;
        folder.Container = container;
        folder.Segment_container = container + "_segments";
        folder.Fullpath = std::filesystem::path(w.files[k]).parent_path().string();
        auto job = vesk::newSwiftObject("bench.conf", folder, w.segment, "f" + std::to_string(k), w.files[k],
                                        std::make_shared<vesk::Headers>());
        int64_t want = static_cast<int64_t>(std::filesystem::file_size(w.files[k]));
        if (job.Put(mine) != want) ok = false;
      }
    });
  }
  for (auto& t : workers) t.join();
  if (sent) *sent = conn.Counters().put_body_bytes;
  return ok.load();
}

struct CurlBody {
  int fd;
  int64_t offset;
  int64_t left;
};

size_t CurlRead(char* buffer, size_t size, size_t n, void* data) {
  auto* b = static_cast<CurlBody*>(data);
  size_t want = std::min<size_t>(size * n, static_cast<size_t>(b->left));
  if (want == 0) return 0;
  ssize_t got = ::pread(b->fd, buffer, want, b->offset);
  if (got <= 0) return CURL_READFUNC_ABORT;
  b->offset += got;
  b->left -= got;
  return static_cast<size_t>(got);
}

size_t CurlDiscard(char*, size_t size, size_t n, void*) { return size * n; }

// The curl reference: the same bytes as PUTs of whole files, or of the segments of files
// larger than the segment size, `in_flight` requests at a time (each with its own handle and
// connection, the handles kept across requests), no hashing.
bool RunCurl(const Workload& w, int in_flight, const std::string& auth, const std::string& container,
             uint64_t* connects) {
  vesk::Connection conn = Login(auth);
  struct Piece {
    std::string file, name;
    int64_t offset, length;
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < w.files.size(); ++i) {
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(w.files[i]));
    const int64_t seg = static_cast<int64_t>(w.segment);
    if (size <= seg) {
      pieces.push_back({w.files[i], "curl/f" + std::to_string(i), 0, size});
      continue;
    }
    for (int64_t off = 0, n = 1; off < size; off += seg, ++n) {
      pieces.push_back(
          {w.files[i], "curl/f" + std::to_string(i) + "/" + std::to_string(n), off, std::min(seg, size - off)});
    }
  }
  const std::string base = conn.StorageUrl() + "/" + container + "/";
  const std::string token = "X-Auth-Token: " + conn.Token();
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::atomic<uint64_t> opened{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < in_flight; ++s) {
    senders.emplace_back([&] {
      CURL* h = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, token.c_str());
      std::map<std::string, int> fds;
      for (size_t k; (k = next.fetch_add(1)) < pieces.size();) {
        const Piece& p = pieces[k];
        if (!fds.count(p.file)) fds[p.file] = ::open(p.file.c_str(), O_RDONLY | O_CLOEXEC);
        CurlBody body{fds[p.file], p.offset, p.length};
        std::string url = base + p.name;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(p.length));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, CurlRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &body);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CurlDiscard);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        long code = 0, connects_now = 0;
        if (curl_easy_perform(h) != CURLE_OK) ok = false;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects_now);
        opened += static_cast<uint64_t>(connects_now);
        if (code != 201) ok = false;
      }
      for (auto& [file, fd] : fds) ::close(fd);
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : senders) t.join();
  *connects = opened.load();
  return ok.load();
}

// Child side of the dedup workload: one upload of `file` (kind "slo" or "dedup") with the
// given anchor; writes "ok wall connections requests stored" on standard output.
int RunDedupCase(const Options& o, const std::string& kind, const std::string& file, uint64_t anchor, int port) {
  vesk::log::LogInit(o.dir + "/bench.log", Env("VESK_BENCH_LOG_LEVEL", "info"));
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string container = Env("VESK_BENCH_CONTAINER", "");
  vesk::Folder folder;
  folder.Container = container;
  folder.Segment_container = container + "_segments";
  folder.Fullpath = std::filesystem::path(file).parent_path().string();
  folder.Anchor = kind == "dedup" ? anchor : 1;
  auto stat = vesk::StatsRegistry::Instance().Create("bench.conf")->Add(folder.Fullpath);
  vesk::Connection conn = Login(AuthUrl(port));
  const uint64_t requests_before = conn.Counters().requests;
  const uint64_t connects_before = vesk::HttpConnectionsOpened();
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(file));
  auto start = std::chrono::steady_clock::now();
  auto job = vesk::newSwiftObject("bench.conf", folder, kMiB, std::filesystem::path(file).filename().string(), file,
                                  std::make_shared<vesk::Headers>(), kind == "dedup");
  job.seg_size = kind == "dedup" ? kMiB : o.big_segment;
  const int64_t result = job.Put(conn);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool ok = kind == "dedup" ? result > 0 : result == size;
  const uint64_t stored = kind == "dedup" ? stat->DedupUploads.UploadedBytes.load() : static_cast<uint64_t>(size);
  std::printf("%d %.6f %llu %llu %llu\n", ok ? 1 : 0, wall,
              static_cast<unsigned long long>(vesk::HttpConnectionsOpened() - connects_before),
              static_cast<unsigned long long>(conn.Counters().requests - requests_before),
              static_cast<unsigned long long>(stored));
  return ok ? 0 : 1;
}

// Child side: runs one case and writes "ok wall connections" on standard output.
int RunCase(const Options& o, const std::string& kind, const std::string& workload, int concurrency, int port) {
  if (workload.rfind("dedup:", 0) == 0) {
    // dedup:FILE:ANCHOR
    const auto colon = workload.rfind(':');
    return RunDedupCase(o, kind, workload.substr(6, colon - 6), std::stoull(workload.substr(colon + 1)), port);
  }
  Workload w = MakeWorkload(o, workload);
  vesk::log::LogInit(o.dir + "/bench.log", "info");
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string auth = AuthUrl(port);
  auto start = std::chrono::steady_clock::now();
  bool ok;
  uint64_t connects = 0, sent = 0;
  if (kind == "curl") {
    ok = RunCurl(w, concurrency, auth, Env("VESK_BENCH_CONTAINER", ""), &connects);
  } else if (kind == "vesk-limited") {
    uint64_t before = vesk::HttpConnectionsOpened();
    ok = RunVesk(w, concurrency, auth, Env("VESK_BENCH_CONTAINER", ""), o.limit, &sent);
    connects = vesk::HttpConnectionsOpened() - before;
  } else {
    uint64_t before = vesk::HttpConnectionsOpened();
    ok = RunVesk(w, concurrency, auth, Env("VESK_BENCH_CONTAINER", ""));
    connects = vesk::HttpConnectionsOpened() - before;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d %.6f %llu 0 %llu\n", ok ? 1 : 0, wall, static_cast<unsigned long long>(connects),
              static_cast<unsigned long long>(sent));
  return ok ? 0 : 1;
}

// --- parent side ----------------------------------------------------------------------------

struct Figures {
  bool ok = false;
  double wall = 0, cpu = 0;
  long rss_kb = 0;
  uint64_t connects = 0;
  uint64_t requests = 0, stored = 0;  // dedup workload only (stored: the limit workload's bytes sent)
};

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

Figures Spawn(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) std::exit(2);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Figures f;
  int ok = 0;
  unsigned long long connects = 0, requests = 0, stored = 0;
  std::sscanf(text.c_str(), "%d %lf %llu %llu %llu", &ok, &f.wall, &connects, &requests, &stored);
  f.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  f.connects = connects;
  f.requests = requests;
  f.stored = stored;
  f.cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  f.rss_kb = ru.ru_maxrss;
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
  bool ok;
  double wall, cpu_per_gib, rss_mb, connects;
};

Row Summarise(const std::vector<Figures>& runs, uint64_t bytes) {
  std::vector<double> wall, cpu, rss, conns;
  bool ok = true;
  for (const auto& r : runs) {
    ok &= r.ok;
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
    rss.push_back(static_cast<double>(r.rss_kb) / 1024.0);
    conns.push_back(static_cast<double>(r.connects));
  }
  return Row{ok, Median(wall), Median(cpu) / (static_cast<double>(bytes) / kGiB), Median(rss), Median(conns)};
}

void CleanUp(vesk::Connection& conn, const std::string& container);

// The dedup workload on one path: per case and repeat, fresh containers, then the Static Large
// Object upload of the first version, the dedup upload of the first version and the dedup
// upload of the second.
void RunDedupWorkload(const Options& o, const std::vector<std::string>& base_args, const std::string& path, int port,
                      vesk::Connection& conn) {
  for (const auto& [size, anchor] : o.dedup) {
    const auto [v1, v2] = MakeDedupFiles(o, size);
    const std::string label = "dedup " + std::to_string(size / kMiB) + "M a" + std::to_string(anchor);
    std::map<std::string, std::vector<Figures>> runs;
    for (int r = 0; r < o.repeats; ++r) {
      const std::string container = Container() + "-d" + std::to_string(anchor) + "-" + std::to_string(r);
      (void)conn.PutContainer(container, {});
      (void)conn.PutContainer(container + "_segments", {});
      ::setenv("VESK_BENCH_CONTAINER", container.c_str(), 1);
      auto one = [&](const std::string& kind, const std::string& file) {
        std::vector<std::string> args = base_args;
        args.insert(args.end(),
                    {"--run", kind, "dedup:" + file + ":" + std::to_string(anchor), "1", std::to_string(port)});
        return Spawn(args);
      };
      runs["slo"].push_back(one("slo", v1));
      runs["v1"].push_back(one("dedup", v1));
      runs["v2"].push_back(one("dedup", v2));
      CleanUp(conn, container);
    }
    double slo_wall = 0, v1_wall = 0;
    for (const char* which : {"slo", "v1", "v2"}) {
      const auto& rs = runs[which];
      const uint64_t bytes = std::string(which) == "v2" ? size + o.insert : size;
      Row row = Summarise(rs, bytes);
      std::vector<double> requests, stored;
      for (const auto& f : rs) {
        requests.push_back(static_cast<double>(f.requests));
        stored.push_back(static_cast<double>(f.stored));
      }
      if (std::string(which) == "slo") slo_wall = row.wall;
      if (std::string(which) == "v1") v1_wall = row.wall;
      char ratio[64];
      if (std::string(which) == "v2")
        std::snprintf(ratio, sizeof ratio, "%.2fx slo, v1/v2 %.1fx", row.wall / slo_wall, v1_wall / row.wall);
      else
        std::snprintf(ratio, sizeof ratio, "%.2fx slo", row.wall / slo_wall);
      std::printf("%-7s %-16s %-8s %8.2f %8.1f  %9.2f %8.1f %8.0f %10.1f  %s%s\n", path.c_str(), label.c_str(),
                  std::string(which) == "slo" ? "slo" : (std::string("dedup ") + which).c_str(), row.wall,
                  static_cast<double>(bytes) / kMiB / row.wall, row.cpu_per_gib, row.rss_mb, Median(requests),
                  Median(stored) / kMiB, row.ok ? "" : "FAILED ", ratio);
      std::fflush(stdout);
    }
  }
}

void CleanUp(vesk::Connection& conn, const std::string& container) {
  for (const std::string& c : {container, container + "_segments"}) {
    auto names = conn.ListObjectNames(c);
    if (names.ok())
      for (const auto& n : names.value()) (void)conn.DeleteObject(c, n);
    vesk::StorageRequest del;
    del.method = "DELETE";
    del.container = c;
    (void)conn.Do(del);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string run_kind, run_workload;
  int run_concurrency = 1, run_port = kSwiftPort;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir")
      o.dir = value();
    else if (a == "--repeats")
      o.repeats = std::max(1, std::atoi(value().c_str()));
    else if (a == "--small")
      std::tie(o.small_count, o.small_size) = ParsePair(value());
    else if (a == "--medium")
      std::tie(o.medium_count, o.medium_size) = ParsePair(value());
    else if (a == "--big")
      std::tie(o.big_size, o.big_segment) = ParsePair(value());
    else if (a == "--workloads")
      o.workloads = Split(value());
    else if (a == "--dedup") {
      o.dedup.clear();
      for (const auto& c : Split(value())) {
        const auto at = c.find('@');
        o.dedup.emplace_back(ParseSize(c.substr(0, at)), at == std::string::npos ? 20 : std::stoull(c.substr(at + 1)));
      }
    } else if (a == "--insert")
      o.insert = ParseSize(value());
    else if (a == "--concurrency") {
      o.concurrency.clear();
      for (const auto& c : Split(value())) o.concurrency.push_back(std::atoi(c.c_str()));
    } else if (a == "--curl-in-flight") {
      o.curl_in_flight.clear();
      for (const auto& c : Split(value())) o.curl_in_flight.push_back(std::atoi(c.c_str()));
    } else if (a == "--paths")
      o.paths = Split(value());
    else if (a == "--delay-ms")
      o.delay_ms = std::atoi(value().c_str());
    else if (a == "--rate-mib")
      o.rate = static_cast<uint64_t>(std::atof(value().c_str()) * kMiB);
    else if (a == "--limit")
      o.limit = ParseSize(value());
    else if (a == "--run") {
      // --run KIND WORKLOAD CONCURRENCY PORT: one case in this process (the parent's child).
      run_kind = value();
      run_workload = value();
      run_concurrency = std::atoi(value().c_str());
      run_port = std::atoi(value().c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!run_kind.empty()) return RunCase(o, run_kind, run_workload, run_concurrency, run_port);

  std::filesystem::create_directories(o.dir);
  std::map<std::string, Workload> workloads;
  for (const auto& name : o.workloads)
    if (name != "dedup") workloads[name] = MakeWorkload(o, name);
  vesk::log::LogInit(o.dir + "/bench.log", "info");
  vesk::Connection conn = Login(AuthUrl(kSwiftPort));
  const std::string container = Container();
  (void)conn.PutContainer(container, {});
  (void)conn.PutContainer(container + "_segments", {});
  ::setenv("VESK_BENCH_CONTAINER", container.c_str(), 1);

  auto pass = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {argv[0], "--dir", o.dir};
    auto size = [](uint64_t v) { return std::to_string(v); };
    args.insert(args.end(), {"--small", size(o.small_count) + "x" + size(o.small_size), "--medium",
                             size(o.medium_count) + "x" + size(o.medium_size), "--big",
                             size(o.big_size) + "x" + size(o.big_segment)});
    args.insert(args.end(), {"--insert", size(o.insert), "--limit", size(o.limit)});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  std::printf("upload_bench: %d repeat(s), medians; relay: %d ms each way, %.0f MiB/s each way\n", o.repeats,
              o.delay_ms, static_cast<double>(o.rate) / kMiB);
  if (std::any_of(workloads.begin(), workloads.end(), [](const auto& w) { return w.first != "limit"; }))
    std::printf("%-7s %-8s %-14s %4s  %8s %8s  %9s %8s %6s  %s\n", "path", "workload", "client", "conc", "wall s",
                "MiB/s", "CPU s/GiB", "RSS MB", "conns", "vs curl");
  for (const std::string& path : o.paths) {
    std::unique_ptr<vesk::bench::DelayRelay> relay;
    int port = kSwiftPort;
    if (path == "relay") {
      relay = std::make_unique<vesk::bench::DelayRelay>(kSwiftPort, o.delay_ms, o.rate);
      port = relay->Port();
    }
    for (const auto& name : o.workloads) {
      if (name == "dedup") {
        std::printf("%-7s %-16s %-8s %8s %8s  %9s %8s %8s %10s  %s\n", "path", "case", "upload", "wall s", "MiB/s",
                    "CPU s/GiB", "RSS MB", "requests", "stored MiB", "ratio");
        RunDedupWorkload(o, pass({}), path, port, conn);
        continue;
      }
      const Workload& w = workloads[name];
      if (name == "limit") {
        // The rate the bodies achieved over each run's wall time, against the limit.
        std::printf("%-7s %-8s %-14s %4s  %8s %8s %8s  %s\n", "path", "workload", "client", "conc", "wall s", "MiB/s",
                    "limit", "achieved/limit");
        for (int n : o.concurrency) {
          std::vector<double> walls, rates;
          bool ok = true;
          for (int r = 0; r < o.repeats; ++r) {
            Figures f = Spawn(pass({"--run", "vesk-limited", name, std::to_string(n), std::to_string(port)}));
            ok &= f.ok;
            walls.push_back(f.wall);
            rates.push_back(f.wall > 0 ? static_cast<double>(f.stored) / f.wall : 0);
          }
          const double rate = Median(rates), limit = static_cast<double>(o.limit);
          std::printf("%-7s %-8s %-14s %4d  %8.2f %8.2f %8.2f  %s%.3f\n", path.c_str(), name.c_str(), "vesk limited", n,
                      Median(walls), rate / kMiB, limit / kMiB, ok ? "" : "FAILED ", rate / limit);
          std::fflush(stdout);
        }
        continue;
      }
      auto measure = [&](const std::string& kind, int n) {
        std::vector<Figures> runs;
        for (int r = 0; r < o.repeats; ++r) {
          runs.push_back(Spawn(pass({"--run", kind, name, std::to_string(n), std::to_string(port)})));
        }
        return Summarise(runs, w.bytes);
      };
      auto print = [&](const std::string& client, int n, const Row& row, double reference) {
        std::printf("%-7s %-8s %-14s %4d  %8.2f %8.1f  %9.2f %8.1f %6.0f  %s%.2fx\n", path.c_str(), name.c_str(),
                    client.c_str(), n, row.wall, static_cast<double>(w.bytes) / kMiB / row.wall, row.cpu_per_gib,
                    row.rss_mb, row.connects, row.ok ? "" : "FAILED ", row.wall / reference);
        std::fflush(stdout);
      };
      double reference = 0;
      for (int n : o.curl_in_flight) {
        Row row = measure("curl", n);
        if (reference == 0) reference = row.wall;
        print(n == 1 ? "curl" : "curl parallel", n, row, reference);
      }
      for (int n : o.concurrency) print("vesk", n, measure("vesk", n), reference);
    }
    if (relay) std::printf("relay: %llu connections accepted\n", static_cast<unsigned long long>(relay->Connections()));
  }
  CleanUp(conn, container);
  return 0;
}
