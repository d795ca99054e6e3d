// Formatted debugger lines.
#ifndef CORVANE_BASE_DEBUG_LINE_H_
#define CORVANE_BASE_DEBUG_LINE_H_

namespace corvane {

// Formats one printf-style line (at most 1023 bytes; longer text is cut) and
// writes it with one OutputDebugStringA call. Uses the C runtime's
// formatting, so it is never called on a name-query worker. Constant lines
// are written with OutputDebugStringA directly, where they happen.
#if defined(__GNUC__)
void DebugLineF(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
void DebugLineF(const char* format, ...);
#endif

}  // namespace corvane

#endif  // CORVANE_BASE_DEBUG_LINE_H_
