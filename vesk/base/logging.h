// The logging macros. They expand to calls of the log functions with the caller's file and
// line, so this header belongs in .cpp files only; headers that need the level include log.h.
#pragma once

#include "vesk/base/format.h"
#include "vesk/base/log.h"

#define VLOG_INFO(...) ::vesk::log::Write(::vesk::log::Level::Info, __FILE__, __LINE__, ::vesk::Format(__VA_ARGS__))
#define VLOG_ERROR(...) ::vesk::log::Write(::vesk::log::Level::Error, __FILE__, __LINE__, ::vesk::Format(__VA_ARGS__))
#define VLOG_DEBUG(...)                                                                               \
  do {                                                                                                \
    if (::vesk::log::DebugEnabled())                                                                  \
      ::vesk::log::Write(::vesk::log::Level::Debug, __FILE__, __LINE__, ::vesk::Format(__VA_ARGS__)); \
  } while (0)
// Logs through the logger chosen at run time (for code handed a logger by its caller).
#define VLOG_AT(level, ...)                                                         \
  do {                                                                              \
    if ((level) != ::vesk::log::Level::Debug || ::vesk::log::DebugEnabled())        \
      ::vesk::log::Write((level), __FILE__, __LINE__, ::vesk::Format(__VA_ARGS__)); \
  } while (0)
