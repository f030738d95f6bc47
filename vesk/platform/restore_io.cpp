/*
 * Decides whether an object name can serve as a path below a folder, from the text alone and
 * without touching the file system. Checks on the whole name come first, then a loop tests each
 * part between slashes, and the first broken rule is the one reported. The rule set is a
 * parameter, so the Windows rules can be applied on other systems too.
 */
#include "vesk/platform/restore_io.h"

#include <cctype>

#include "vesk/base/format.h"

namespace vesk::platform {
namespace {

// "nul.txt" is cut to "nul" and matches as NUL; "com1 .log" matches once its blank is dropped.
// "COM10" has five characters and passes.
bool DeviceName(std::string_view part) {
  // Windows opens a device for these names, whatever extension follows.
  std::string stem(part.substr(0, part.find('.')));
  // toupper is undefined for negative values, which bytes above 0x7f can be as plain char.
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
    return true;
  return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' &&
         stem[3] <= '9';
}

}  // namespace

Result<std::string> SafeRelativePathFor(std::string_view name, bool windows) {
  auto refuse = [&](const char* why) { return Error(ErrorCode::kInvalidInput, Format("%q %s", name, why)); };
  if (name.empty()) return refuse("is empty");
  if (name.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  // The loop would refuse this as an empty part; testing here gives the clearer reason.
  if (name.front() == '/') return refuse("is an absolute path");
  if (windows) {
    if (name.find('\\') != std::string_view::npos) return refuse("holds a backslash");
    if (name.find(':') != std::string_view::npos) return refuse("holds a colon");
  }
  size_t start = 0;
  // In "a//b" the second part starts and ends at 2 and is empty. In "a/" start equals the length,
  // where substr still yields an empty part, so a trailing slash is refused as well.
  while (true) {
    const size_t end = name.find('/', start);
    const std::string_view part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return refuse("has an empty part");
    // Whole parts are compared, so ".git" and "..." pass this test.
    if (part == "." || part == "..") return refuse("has a . or .. part");
    if (windows) {
      // back() needs the empty part ruled out above.
      if (part.back() == '.' || part.back() == ' ') return refuse("has a part ending in a dot or blank");
      if (DeviceName(part)) return refuse("names a device");
      for (char c : part) {
        // Without the cast, UTF-8 bytes from 0x80 up could be negative and count as control
        // characters.
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos)
          return refuse("holds a character Windows does not allow in names");
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(name);
}

Result<std::string> SafeRelativePath(std::string_view name) {
#if defined(_WIN32)
  return SafeRelativePathFor(name, true);
#else
  return SafeRelativePathFor(name, false);
#endif
}

}  // namespace vesk::platform
