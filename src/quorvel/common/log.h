#pragma once

#include <cstdint>

namespace quorvel {

enum class LogLevel : int32_t { Debug = 0, Info = 1, Warn = 2, Fatal = 3 };

// Process-wide minimum level that is written; starts at Info. Read without
// synchronisation: nothing in the library changes it while others log.
int32_t& GlobalLogLevel();

// One printf-style line on the process's stderr (not Python's sys.stderr):
// level prefix, message, newline, flush. Takes no lock.
void Log(LogLevel level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace quorvel
