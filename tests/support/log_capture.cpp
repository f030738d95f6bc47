/*
 * Sends the process-wide loggers to a file in a temporary directory and parses it back. Messages
 * filters Lines, which parses Text, so each call rereads the file as it stands then.
 */
#include "tests/support/log_capture.h"

#include <regex>
#include <sstream>

#include "vesk/base/logging.h"

namespace vesk::test {

LogCapture::LogCapture(const std::string& level) : path_(dir_ / "vesk.log") {
  log::ResetForTest();
  log::LogInit(path_, level);
}

LogCapture::~LogCapture() {
  if (std::getenv("VESK_TEST_DUMP_LOG")) std::fputs(Text().c_str(), stderr);
  log::ResetForTest();
}

std::string LogCapture::Text() const { return ReadFile(path_); }

std::vector<LogLine> LogCapture::Lines() const {
  // The file group excludes colons, so "a.cpp:12: done: 3" after the time yields file "a.cpp" and
  // message "done: 3".
  static const std::regex kLine(R"(^(INFO|ERROR|DEBUG): \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^:]+):\d+: (.*)$)");
  std::vector<LogLine> out;
  std::istringstream in(Text());
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) out.push_back({m[1], m[2], m[3]});
  }
  return out;
}

std::vector<std::string> LogCapture::Messages(const std::string& level) const {
  std::vector<std::string> out;
  for (const LogLine& l : Lines())
    if (l.level == level) out.push_back(l.message);
  return out;
}

}  // namespace vesk::test
