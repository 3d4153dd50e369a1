// Diagnostic lines on standard output.
//
//   log_error(format, ...)  "ERROR: (<file>, <line>): <function>: <message>"
//   log_debug(format, ...)  "DEBUG: (<file>, <line>): <function>: <message>"
//
// The message is a printf format; a line ends in exactly one line feed,
// whether or not the format ends in one. Outside text (a path, a system
// error text) is always an argument, never the format.
//
// Debug lines are a build-time switch, set per program: compile with
// VARO_LOG_DEBUG=1 to have them, VARO_LOG_DEBUG=0 to leave them out; then
// neither their prefix nor their texts reach the binary.
//
// Lines go through the buffered standard output stream: flush it before a
// fork, or the child inherits and repeats what is still in the buffer.
// Writing a line never changes errno, so a caller can log a failure and
// still hand its error code on.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifndef VARO_LOG_DEBUG
#error "VARO_LOG_DEBUG must be defined to 0 or 1 by the build"
#endif

[[gnu::format(printf, 5, 6)]] inline void log_write(const char* prefix, const char* file, int line,
                                                    const char* function, const char* format, ...)
{
    const int saved_errno = errno;
    std::printf(prefix, file, line, function);
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    const std::size_t length = std::strlen(format);
    if (length == 0 || format[length - 1] != '\n') {
        std::putchar('\n');
    }
    errno = saved_errno;
}

#define log_error(...) log_write("ERROR: (%s, %d): %s: ", __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

#if VARO_LOG_DEBUG
#define log_debug(...) log_write("DEBUG: (%s, %d): %s: ", __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#else
#define log_debug(...) \
    do {               \
    } while (0)
#endif
