/*
 * Formats into a fixed stack buffer, then passes the finished line to the debugger.
 */
#include "base/debug_line.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace corvane {

void DebugLineF(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // On a formatting error an empty line goes out.
  if (length < 0) line[0] = '\0';
  OutputDebugStringA(line);
}

}  // namespace corvane
