/*
 * Joins the operation, the path and the system's error text into one line.
 */
#include "vesk/folder/path_error.h"

#include <cctype>
#include <cstring>

namespace vesk {

std::string PathError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // tolower is undefined for negative char values, hence the cast to unsigned char.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return std::string(op) + " " + path + ": " + reason;
}

}  // namespace vesk
