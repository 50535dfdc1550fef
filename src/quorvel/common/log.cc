/*
 * Writes leveled lines to stderr and drops those below a process-wide minimum level, which lives
 * in a function-local static set up on first use.
 */
#include "quorvel/common/log.h"

#include <cstdarg>
#include <cstdio>

namespace quorvel {

int32_t& GlobalLogLevel() {
  static int32_t level = static_cast<int32_t>(LogLevel::Info);
  return level;
}

namespace {

// All prefixes share one width so messages line up.
const char* Prefix(int32_t level) {
  switch (level) {
    case 0: return "[QUORVEL DEBUG] ";
    case 1: return "[QUORVEL INFO]  ";
    case 2: return "[QUORVEL WARN]  ";
    case 3: return "[QUORVEL FATAL] ";
    // Levels outside 0..3 print with no prefix.
    default: return "";
  }
}

}  // namespace

void Log(LogLevel level, const char* format, ...) {
  const int32_t value = static_cast<int32_t>(level);
  // With the default Info (1), Debug (0) messages are dropped.
  if (value < GlobalLogLevel()) return;
  std::fputs(Prefix(value), stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace quorvel
