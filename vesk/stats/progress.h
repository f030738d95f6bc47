// A progress line a person can watch: files and bytes done of total, the rate and the time
// left, redrawn in place on standard error a few times a second while a long command runs
// (verify, restore, a run with --once). Shown only on a terminal: in a pipe, a log file or a
// cron mail nothing is written. The counts are atomics any thread may add to; the line belongs
// to one owner thread (Start, Stop) and draws from a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vesk {

// What a progress line shows.
struct ProgressCounts {
  uint64_t files_done = 0;
  uint64_t files_total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
};

// Counts a command adds to as it works (from any thread).
struct ProgressCounters {
  std::atomic<uint64_t> files_done{0};
  std::atomic<uint64_t> files_total{0};
  std::atomic<uint64_t> bytes_done{0};
  std::atomic<uint64_t> bytes_total{0};
  ProgressCounts Snapshot() const {
    return {files_done.load(), files_total.load(), bytes_done.load(), bytes_total.load()};
  }
};

// "1.5 MiB", "512 B": sizes in steps of 1024 with one decimal.
std::string HumanBytes(double bytes);

// The line's text: "<label>: 12/40 files, 1.5 MiB/6.0 MiB, 2.0 MiB/s, 2s left"; without a
// byte total (0) the bytes done alone: "<label>: 12/40 files, 1.5 MiB, 2.0 MiB/s, 2s left".
// `left` is the time left in seconds, negative when not known yet ("?").
std::string ProgressText(const std::string& label, const ProgressCounts& counts, double rate, double left);
// The time left: the bytes still to do at `rate` bytes per second; without a byte total, the
// files still to do at the pace of the files done in `elapsed` seconds. Negative: not known.
double TimeLeft(const ProgressCounts& counts, double rate, double elapsed);

// The uploads of a run with --once, over every folder of every configuration file: files
// queued and finished (stored, failed or dropped), bytes sent. No byte total is known ahead.
ProgressCounts UploadProgress();

class ProgressLine {
 public:
  using Sample = std::function<ProgressCounts()>;
  // Draws `label` with what `sample` says to `out` every `every`, when `enabled`.
  ProgressLine(std::string label, Sample sample, std::FILE* out, bool enabled,
               std::chrono::milliseconds every = std::chrono::milliseconds(250));
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Starts drawing (nothing when not enabled).
  void Start();
  // Draws the last state, ends the line and stops drawing. Called again it does nothing.
  void Stop();
  bool Enabled() const { return enabled_; }

 private:
  void Draw(bool last);
  const std::string label_;
  const Sample sample_;
  std::FILE* const out_;
  const bool enabled_;
  const std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point started_;
  // The rate is taken over the last few seconds: a window of (time, bytes) marks.
  std::chrono::steady_clock::time_point mark_time_;
  uint64_t mark_bytes_ = 0;
  double rate_ = 0;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// A progress line on standard error, enabled when standard error is a terminal.
ProgressLine::Sample CountersSample(const ProgressCounters& counters);
bool StderrIsTerminal();

}  // namespace vesk
