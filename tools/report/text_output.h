// Text for the user: conversions between the ANSI code page, UTF-16 and
// UTF-8, and writing to the standard handles. A console receives UTF-16
// (WriteConsoleW), so every character shows whatever the console's code
// page; a redirected handle receives UTF-8.
#ifndef CORVANE_TOOLS_REPORT_TEXT_OUTPUT_H_
#define CORVANE_TOOLS_REPORT_TEXT_OUTPUT_H_

#include <windows.h>

#include <string>

namespace corvane_report {

// Conversions; characters that cannot be converted become the replacement
// character of the target encoding.
std::wstring AnsiToWide(const std::string& ansi);
std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);

// True when `handle` is a console (not a file, pipe or device).
bool IsConsole(HANDLE handle);

// Writes UTF-8 `text` to the standard handle `which` (STD_OUTPUT_HANDLE,
// STD_ERROR_HANDLE). False when the text could not be written in full.
bool WriteText(DWORD which, const std::string& text);

// Writes "corvane: " + `sentence` + a line break to standard error.
void PrintError(const std::string& sentence);

// The system's text for the Win32 error `code` (or an HRESULT), UTF-8,
// without its final full stop, its insert %1 standing for `subject`:
// "The system cannot find the path specified". "error 0x8000ffff" when the
// system has no text for it.
std::string SystemMessage(DWORD code, const std::wstring& subject = L"");

// The same, starting with a lower-case letter, to stand inside a sentence.
std::string SystemMessageInline(DWORD code);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_TEXT_OUTPUT_H_
