/*
 * Turns byte and file counts into a single status line and redraws it in place until the work
 * ends. A drawing thread wakes at a fixed interval, samples the counts, updates a smoothed rate,
 * estimates the time left and writes the text. Start sets the time and byte marks before that
 * thread exists, and Stop joins it before drawing the final line, so the rate state is used by one
 * thread at a time and needs no lock.
 */
#include "vesk/stats/progress.h"

#include <algorithm>
#include <cmath>

#include "vesk/base/format.h"
#include "vesk/platform/terminal.h"
#include "vesk/stats/statistic.h"

namespace vesk {

std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  // The second condition stops at the last unit, so larger values stay in PiB. 1536 is divided
  // once and prints as "1.5 KiB".
  while (bytes >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return Format("%d B", static_cast<int64_t>(bytes));
  return Format("%.1f %s", bytes, kUnits[unit]);
}

std::string ProgressText(const std::string& label, const ProgressCounts& c, double rate, double left) {
  const std::string bytes = c.bytes_total > 0 ? HumanBytes(static_cast<double>(c.bytes_done)) + "/" +
                                                    HumanBytes(static_cast<double>(c.bytes_total))
                                              : HumanBytes(static_cast<double>(c.bytes_done));
  // Rounding up keeps a short remainder visible: 0.2 seconds left becomes 1, not 0.
  const std::string left_text =
      left < 0 ? std::string("?")
               : DurationString(Duration::From(std::chrono::seconds(static_cast<int64_t>(std::ceil(left)))));
  return Format("%s: %d/%d files, %s, %s/s, %s left", label, c.files_done, c.files_total, bytes, HumanBytes(rate),
                left_text);
}

double TimeLeft(const ProgressCounts& c, double rate, double elapsed) {
  if (c.bytes_total > 0) {
    if (c.bytes_done >= c.bytes_total) return 0;
    return rate > 0 ? static_cast<double>(c.bytes_total - c.bytes_done) / rate : -1;
  }
  if (c.files_done >= c.files_total) return 0;
  // No finished file means no pace to project from. Otherwise, with 10 of 40 files done in 5
  // seconds, the result is 30 * 5 / 10 = 15 seconds.
  if (c.files_done == 0 || elapsed <= 0) return -1;
  return static_cast<double>(c.files_total - c.files_done) * elapsed / static_cast<double>(c.files_done);
}

// bytes_total stays 0 here, which makes TimeLeft work from the pace of files instead of bytes.
ProgressCounts UploadProgress() {
  ProgressCounts c;
  StatsRegistry::Instance().ForEach([&](const std::string&, const Directory& dir) {
    dir.ForEach([&](const std::string&, const std::shared_ptr<Statistic>& s) {
      if (!s) return;
      // The sum is clamped before the cast because a negative value would turn into a huge
      // unsigned count.
      c.files_total += static_cast<uint64_t>(std::max<int64_t>(0, s->Triggers.User + s->Triggers.Checker));
      c.files_done += static_cast<uint64_t>(
          std::max<int64_t>(0, s->Uploads.Successes + s->Uploads.Failures + s->Uploads.Disregard));
      c.bytes_done += s->Transmission.TotalBytes;
    });
  });
  // A job is counted as queued once its hand-over is over; its worker may finish first.
  c.files_total = std::max(c.files_total, c.files_done);
  return c;
}

ProgressLine::ProgressLine(std::string label, Sample sample, std::FILE* out, bool enabled,
                           std::chrono::milliseconds every)
    : label_(std::move(label)), sample_(std::move(sample)), out_(out), enabled_(enabled && out), every_(every) {}

ProgressLine::~ProgressLine() { Stop(); }

void ProgressLine::Start() {
  if (!enabled_ || thread_.joinable()) return;
  started_ = mark_time_ = std::chrono::steady_clock::now();
  mark_bytes_ = sample_().bytes_done;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before each wait, so a stop requested during a draw is not missed. A
    // timeout returns false and leads to the next draw.
    while (!cv_.wait_for(lock, every_, [this] { return stop_; })) {
      // Drawing without the lock lets Stop set its flag while a sample or terminal write is under
      // way.
      lock.unlock();
      Draw(false);
      lock.lock();
    }
  });
}

void ProgressLine::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  Draw(true);
}

void ProgressLine::Draw(bool last) {
  const ProgressCounts c = sample_();
  const auto now = std::chrono::steady_clock::now();
  const double span = std::chrono::duration<double>(now - mark_time_).count();
  if (span >= 1.0 || last) {
    // The rate over the last second or more, smoothed with what it was; the final line shows
    // the whole run's average.
    const double recent = span > 0 ? static_cast<double>(c.bytes_done - mark_bytes_) / span : 0;
    // A zero rate takes the new figure whole, so the first window is not halved. After that, an
    // old rate of 4 and a recent one of 2 give 3.
    rate_ = rate_ == 0 ? recent : 0.5 * rate_ + 0.5 * recent;
    mark_time_ = now;
    mark_bytes_ = c.bytes_done;
  }
  double rate = rate_;
  if (last) {
    const double all = std::chrono::duration<double>(now - started_).count();
    rate = all > 0 ? static_cast<double>(c.bytes_done) / all : 0;
  }
  // Carriage return, the text, then erase what a longer earlier line left on the right.
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  const std::string text = ProgressText(label_, c, rate, TimeLeft(c, rate, elapsed));
  std::fprintf(out_, "\r%s\x1b[K%s", text.c_str(), last ? "\n" : "");
  std::fflush(out_);
}

ProgressLine::Sample CountersSample(const ProgressCounters& counters) {
  // The counters are captured by reference, so they must outlive the returned function and any
  // ProgressLine using it.
  return [&counters] { return counters.Snapshot(); };
}

bool StderrIsTerminal() { return platform::IsTerminal(2); }

}  // namespace vesk
