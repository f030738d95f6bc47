// The process's three loggers (info, error, debug) on one log file.
// Every line: "INFO: " | "ERROR: " | "DEBUG: ", local "YYYY/MM/DD hh:mm:ss", the source file's
// base name and line ("file.cpp:12: "), the message, and a line feed when missing.
// LogInit creates the loggers once; Reopen moves them to a fresh file at the same path (log
// rotation). All functions are safe from any thread.
#pragma once

#include <string>

#include "vesk/base/error.h"

namespace vesk::log {

enum class Level { Info, Error, Debug };

// Opens `path` (append, create, mode 0666 before umask) and creates the loggers. A later call
// only logs "Found an existing logger, ignore initial logger". Debug lines are kept when
// `level` in lower case is exactly "debug". Ends the process with status 1 when the file
// cannot be opened.
void LogInit(const std::string& path, const std::string& level);

// True once LogInit has created the loggers.
bool Ready();

// Opens the log file path again (append, create) and moves the loggers onto it; the file that
// was open is closed. Used after the file was renamed away: every line lands whole in either the
// old or the new file. Before LogInit it does nothing. When the path cannot be opened the loggers
// stay on the file they had, an error line is written there, and the error is returned.
[[nodiscard]] Error Reopen();

// True when debug lines reach the log file.
bool DebugEnabled();

// Writes one line through the logger of `level`. Before LogInit lines go to standard error.
void Write(Level level, const char* file, int line, const std::string& message);

// Writes "YYYY/MM/DD hh:mm:ss message\n" to standard error (the process's default logger).
void Stderr(const std::string& message);

// The full text of a line as the loggers write it (exposed for tests and the exporter).
std::string FormatLine(Level level, const char* file, int line, const std::string& message);

// Tests only: closes the loggers so that the next LogInit opens a new file.
void ResetForTest();

}  // namespace vesk::log
