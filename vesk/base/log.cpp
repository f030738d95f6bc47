#include "vesk/base/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "vesk/base/process.h"
#include "vesk/base/strings.h"
#include "vesk/base/system.h"
#include "vesk/base/time.h"

namespace vesk::log {
namespace {

std::mutex g_init_mu;   // guards creation and reopening of the loggers, and g_path
std::mutex g_write_mu;  // serialises lines so they never interleave; guards swapping g_fd
std::string g_path;     // the log file path given to LogInit
std::atomic<int> g_fd{-1};
std::atomic<bool> g_ready{false};
std::atomic<bool> g_debug{false};

// The text changes once a second: each thread makes it once per second.
std::string Timestamp() {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    text = FormatLocalTime(now, "%Y/%m/%d %H:%M:%S");
    cached = now;
  }
  return text;
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int OpenLogFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

}  // namespace

std::string FormatLine(Level level, const char* file, int line, const std::string& message) {
  const char* prefix = level == Level::Info ? "INFO: " : level == Level::Error ? "ERROR: " : "DEBUG: ";
  std::string out = prefix;
  out += Timestamp();
  out += ' ';
  out += BaseName(file);
  out += ':';
  out += std::to_string(line);
  out += ": ";
  out += message;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

void LogInit(const std::string& path, const std::string& level) {
  std::lock_guard<std::mutex> lock(g_init_mu);
  if (g_ready.load()) {
    VLOG_INFO("Found an existing logger, ignore initial logger");
    return;
  }
  int fd = OpenLogFile(path);
  if (fd < 0) {
    Stderr(Format("Failed to open log file %s: %s", path, std::strerror(errno)));
    EndProcess(1);  // the documented stop: see vesk/base/process.h
  }
  g_debug.store(EqualsIgnoreCase(level, "debug"));
  g_path = path;
  g_fd.store(fd);
  g_ready.store(true);
}

Error Reopen() {
  std::lock_guard<std::mutex> lock(g_init_mu);
  if (!g_ready.load()) return Error();
  int fd = OpenLogFile(g_path);
  if (fd < 0) {
    Error err(Format("Failed to reopen log file %s: %s", g_path, std::strerror(errno)));
    VLOG_ERROR("%s", err.message());
    return err;
  }
  int old;
  {
    // A line is written under this lock, so it goes whole to one of the two files.
    std::lock_guard<std::mutex> wlock(g_write_mu);
    old = g_fd.exchange(fd);
  }
  if (old >= 0) ::close(old);
  return Error();
}

bool Ready() { return g_ready.load(); }

bool DebugEnabled() { return g_ready.load() ? g_debug.load() : false; }

void Write(Level level, const char* file, int line, const std::string& message) {
  if (level == Level::Debug && !DebugEnabled()) return;
  std::string text = FormatLine(level, file, line, message);
  std::lock_guard<std::mutex> lock(g_write_mu);
  int fd = g_fd.load();
  (void)WriteAll(fd >= 0 ? fd : 2, text);  // write errors are ignored
}

void Stderr(const std::string& message) {
  std::string text = Timestamp() + " " + message;
  if (text.back() != '\n') text.push_back('\n');
  std::lock_guard<std::mutex> lock(g_write_mu);
  (void)WriteAll(2, text);
}

void ResetForTest() {
  std::lock_guard<std::mutex> lock(g_init_mu);
  std::lock_guard<std::mutex> wlock(g_write_mu);
  int fd = g_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  g_ready.store(false);
  g_debug.store(false);
  g_path.clear();
}

}  // namespace vesk::log
