/*
 * Points the process-wide log at a temporary file and reads it back without times and source
 * positions, so that tests can compare whole lines. Has searches Lines, which reads Text afresh on
 * each call.
 */
#include "tests/support/stats_log_capture.h"

#include <algorithm>
#include <sstream>

#include "vesk/cli/log.h"

namespace vesk::testing {

LogCapture::LogCapture(const std::string& level) : path_(dir_ / "vesk.log") {
  log::ResetForTest();
  log::LogInit(path_, level);
}

LogCapture::~LogCapture() { log::ResetForTest(); }

std::string LogCapture::Text() const { return ReadFile(path_); }

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) {
    // "LEVEL: YYYY/MM/DD hh:mm:ss file.cpp:12: message"
    auto level_end = line.find(": ");
    // 20 is the length of "YYYY/MM/DD hh:mm:ss ". For "INFO: " level_end is 4, so the next search
    // starts at 26, on the file name. Lines that don't fit are kept unchanged.
    if (level_end == std::string::npos || line.size() < level_end + 2 + 20) {
      out.push_back(line);
      continue;
    }
    auto loc_end = line.find(": ", level_end + 2 + 20);
    if (loc_end == std::string::npos) {
      out.push_back(line);
      continue;
    }
    out.push_back(line.substr(0, level_end + 2) + line.substr(loc_end + 2));
  }
  return out;
}

bool LogCapture::Has(const std::string& level_and_message) const {
  auto lines = Lines();
  return std::find(lines.begin(), lines.end(), level_and_message) != lines.end();
}

}  // namespace vesk::testing
