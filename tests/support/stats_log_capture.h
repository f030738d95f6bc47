// Test helper: opens the process log in a temporary folder for the life of the object and reads
// back what was written. Used by one test at a time (the loggers are process-wide).
#pragma once

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace vesk::testing {

class LogCapture {
 public:
  // `level` as for log::LogInit ("debug" keeps debug lines).
  explicit LogCapture(const std::string& level = "info");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // Each line as "LEVEL: message" (date, time and source location cut out).
  std::vector<std::string> Lines() const;
  // True when a line equals "LEVEL: message" exactly.
  bool Has(const std::string& level_and_message) const;
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace vesk::testing
