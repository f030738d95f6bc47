// Test helper for the statistics tests: log lines as "LEVEL: message" texts, read from a
// LogCapture. Used on the test's own thread.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace vesk::test {

// Every logged line as "LEVEL: message", in order.
inline std::vector<std::string> TaggedLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const LogLine& l : log.Lines()) out.push_back(l.level + ": " + l.message);
  return out;
}

// True when some line reads exactly "LEVEL: message".
inline bool HasLine(const LogCapture& log, const std::string& tagged) {
  auto lines = TaggedLines(log);
  return std::find(lines.begin(), lines.end(), tagged) != lines.end();
}

}  // namespace vesk::test
