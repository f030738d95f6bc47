// The process's three loggers (info, error, debug) on one log file.
// Every line: "INFO: " | "ERROR: " | "DEBUG: ", local "YYYY/MM/DD hh:mm:ss", the source file's
// base name and line ("file.cpp:12: "), the message, and a line feed when missing.
// LogInit creates the loggers once; all functions are safe from any thread.
#pragma once

#include <string>


namespace vesk::log {

enum class Level { Info, Error, Debug };

// Opens `path` (append, create, mode 0666 before umask) and creates the loggers. A later call
// only logs "Found an existing logger, ignore initial logger". Debug lines are kept when
// `level` in lower case is exactly "debug". Ends the process with status 1 when the file
// cannot be opened.
void LogInit(const std::string& path, const std::string& level);

// True once LogInit has created the loggers.
bool Ready();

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
