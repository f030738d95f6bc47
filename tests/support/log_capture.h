// Test helper: points the process's loggers at a fresh file and reads back what they wrote.
// One LogCapture at a time; used on the test's own thread.
#pragma once

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace vesk::test {

// One parsed log line: "LEVEL: YYYY/MM/DD hh:mm:ss file:line: message".
struct LogLine {
  std::string level;    // "INFO", "ERROR" or "DEBUG"
  std::string file;     // source file base name
  std::string message;  // the text after the source position
};

class LogCapture {
 public:
  // Resets the loggers and opens them on a new file with `level` ("debug", "INFO", ...).
  explicit LogCapture(const std::string& level = "debug");
  ~LogCapture();
  // The whole file as written.
  std::string Text() const;
  // Every line that starts with a logger prefix, parsed; other lines are left out.
  std::vector<LogLine> Lines() const;
  // Messages of the lines at `level`, in order.
  std::vector<std::string> Messages(const std::string& level) const;

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace vesk::test
