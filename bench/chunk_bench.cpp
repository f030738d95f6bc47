// Chunking throughput and memory. Prints figures; not a test.
//
//   chunk_bench [size_mib] [repeats]      (defaults: 1024 MiB, 5 repeats)
//
// Writes a file of pseudo-random bytes, then runs each chunker over it with the built-in
// parameters (the anchor derived from the file size, 23 for 1 GiB) in a child process per
// repeat, reporting the median wall-clock and CPU throughput and the child's peak resident
// memory (getrusage). Then times the boundary search alone over memory with each kernel, and
// one rolling fingerprint over every byte as the baseline.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vesk/chunk/deduper.h"
#include "vesk/chunk/rabin.h"

namespace {

using vesk::Deduper;
namespace rabin = vesk::rabin;

constexpr double kMB = 1e6;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double CpuNow() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void WriteRandomFile(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  std::mt19937_64 rng(20240601);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; done < size;) {
    for (auto& v : block) v = rng();
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      std::perror("write");
      std::exit(1);
    }
    done += n;
  }
  ::close(fd);
}

struct ChildResult {
  double wall = 0, cpu = 0;
  long max_rss_kib = 0;
  uint64_t chunks = 0, bytes = 0;
};

// Runs one chunker (or nothing, for the baseline) in a child and reads its figures back.
ChildResult RunChild(const std::string& path, uint64_t size, int which) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    ChildResult r;
    if (which != 0) {
      Deduper d;
      d.Filepath = path;
      d.GetAnchor(size);
      d.GetMaxMultiplier();
      if (!d.CheckDedupPara().empty()) std::_Exit(2);
      int fd = ::open(path.c_str(), O_RDONLY);
      double w0 = Now(), c0 = CpuNow();
      if (which == 1)
        d.DeduperOriginal(vesk::log::Level::Debug, fd);
      else
        d.DeduperBuffer(vesk::log::Level::Debug, fd);
      r.wall = Now() - w0;
      r.cpu = CpuNow() - c0;
      ::close(fd);
      r.chunks = d.DedupSlice.size();
      for (uint64_t l : d.DedupSlice) r.bytes += l;
    }
    if (::write(pipefd[1], &r, sizeof r) != sizeof r) std::_Exit(3);
    std::_Exit(0);
  }
  ::close(pipefd[1]);
  ChildResult r;
  if (::read(pipefd[0], &r, sizeof r) != sizeof r) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  ::close(pipefd[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.max_rss_kib = ru.ru_maxrss;
  return r;
}

// The chunk loop over memory with a given kernel: boundary search from each chunk's minimum.
uint64_t ChunkMemory(const rabin::Tables& t, const vesk::ChunkLimits& l, const uint8_t* data, uint64_t size,
                     rabin::Kernel k) {
  uint64_t start = 0, chunks = 0;
  while (start < size) {
    uint64_t lo = start + l.min, hi = std::min(start + l.max, size);
    if (lo > size) break;
    size_t count = hi - lo + 1;
    size_t i = rabin::FindFirst(t, l.mask, data + lo, count, k);
    start = i < count ? lo + i : start + l.max;
    ++chunks;
  }
  return chunks;
}

// One rolling fingerprint over every byte, the straightforward loop.
uint64_t RollEveryByte(const rabin::Tables& t, uint64_t mask, const uint8_t* data, uint64_t size) {
  rabin::Rolling fp(t);
  const uint64_t w = t.window();
  uint64_t hits = 0;
  for (uint64_t i = 0; i < size; ++i) {
    if (i >= w)
      fp.Roll(data[i], data[i - w]);
    else
      fp.Append(data[i]);
    hits += (fp.value() & mask) == mask;
  }
  return hits;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk_chunk_bench.dat";

  Deduper probe;
  probe.GetAnchor(size);
  probe.GetMaxMultiplier();
  const vesk::ChunkLimits lim = probe.BufferedLimits();
  std::printf("file %llu MiB, anchor %llu (avg %llu, min %llu, max %llu), window %lld, kernel %s, %d repeats\n",
              static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(probe.Anchor),
              static_cast<unsigned long long>(lim.avg), static_cast<unsigned long long>(lim.min),
              static_cast<unsigned long long>(lim.max), static_cast<long long>(probe.SlideWindow),
              rabin::KernelName(rabin::BestKernel()), repeats);

  WriteRandomFile(path, size);
  RunChild(path, size, 2);  // warm the page cache

  const ChildResult idle = RunChild(path, size, 0);
  std::printf("baseline child peak RSS: %ld KiB\n", idle.max_rss_kib);
  const char* names[] = {"", "streaming (DeduperOriginal)", "buffered (DeduperBuffer)"};
  for (int which : {1, 2}) {
    std::vector<double> wall, cpu;
    ChildResult last;
    long rss = 0;
    for (int i = 0; i < repeats; ++i) {
      last = RunChild(path, size, which);
      wall.push_back(size / last.wall / kMB);
      cpu.push_back(size / last.cpu / kMB);
      rss = std::max(rss, last.max_rss_kib);
    }
    std::printf(
        "%-28s median %7.0f MB/s wall (min %7.0f, max %7.0f), %7.0f MB/s cpu; peak RSS %ld KiB "
        "(+%ld over baseline); %llu chunks\n",
        names[which], Median(wall), *std::min_element(wall.begin(), wall.end()),
        *std::max_element(wall.begin(), wall.end()), Median(cpu), rss, rss - idle.max_rss_kib,
        static_cast<unsigned long long>(last.chunks));
  }
  ::unlink(path.c_str());

  // In memory: the chunk loop with each kernel, and one fingerprint rolled over every byte.
  const uint64_t mem = std::min<uint64_t>(size, 256 << 20);
  std::vector<uint8_t> data(mem);
  std::mt19937_64 rng(7);
  for (uint64_t i = 0; i + 8 <= mem; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  rabin::Tables tables(static_cast<uint64_t>(probe.SlideWindow));
  std::printf("in memory, %llu MiB:\n", static_cast<unsigned long long>(mem >> 20));
  for (rabin::Kernel k : {rabin::Kernel::Plain, rabin::Kernel::Lanes, rabin::Kernel::Avx512}) {
    if (!rabin::KernelAvailable(k)) continue;
    std::vector<double> rates;
    uint64_t chunks = 0;
    for (int i = 0; i < repeats; ++i) {
      double c0 = CpuNow();
      chunks = ChunkMemory(tables, lim, data.data(), mem, k);
      rates.push_back(mem / (CpuNow() - c0) / kMB);
    }
    std::printf("  chunk loop, kernel %-7s median %7.0f MB/s cpu (%llu chunks)\n", rabin::KernelName(k), Median(rates),
                static_cast<unsigned long long>(chunks));
  }
  std::vector<double> rates;
  for (int i = 0; i < repeats; ++i) {
    double c0 = CpuNow();
    volatile uint64_t hits = RollEveryByte(tables, lim.mask, data.data(), mem);
    (void)hits;
    rates.push_back(mem / (CpuNow() - c0) / kMB);
  }
  std::printf("  one fingerprint over every byte: median %7.0f MB/s cpu\n", Median(rates));
  return 0;
}
