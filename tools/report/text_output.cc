/*
 * Converts text between code pages and UTF-16, writes it to the standard handles and words system
 * error codes. The rest of the program hands over UTF-8; WriteText widens it for a console and
 * sends the bytes unchanged to a file or pipe. PrintError builds on WriteText, and
 * SystemMessageInline on SystemMessage.
 */
#include "tools/report/text_output.h"

#include <cstdio>

namespace corvane_report {
namespace {

std::wstring ToWide(UINT codePage, const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  // The first call only measures and the second fills a string of that size. Empty input returns
  // earlier, because a length of 0 is an error to this function.
  const int units = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), size, &wide[0], units);
  return wide;
}

}  // namespace

std::wstring AnsiToWide(const std::string& ansi) { return ToWide(CP_ACP, ansi); }

std::wstring Utf8ToWide(const std::string& utf8) { return ToWide(CP_UTF8, utf8); }

std::string WideToUtf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, &utf8[0], bytes, nullptr, nullptr);
  return utf8;
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  // Other character devices, such as NUL, pass the file type test, so GetConsoleMode makes the
  // final decision.
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != 0;
}

bool WriteText(DWORD which, const std::string& text) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (IsConsole(handle)) {
    const std::wstring wide = Utf8ToWide(text);
    size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      // Long text goes out in pieces of at most 8192 UTF-16 units: 20000 units take 8192, 8192 and
      // 3616 if each write is complete. `done` advances by what was really written.
      const DWORD chunk = static_cast<DWORD>(wide.size() - done > 8192 ? 8192 : wide.size() - done);
      if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0) {
        return false;
      }
      done += written;
    }
    return true;
  }
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    // A write that succeeds with 0 bytes counts as a failure, or the loop would never end.
    if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                   nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

void PrintError(const std::string& sentence) {
  WriteText(STD_ERROR_HANDLE, "corvane: " + sentence + "\n");
}

}  // namespace corvane_report

namespace corvane_report {

std::string SystemMessage(DWORD code, const std::wstring& subject) {
  wchar_t* text = nullptr;
  // The system allocates the buffer, hence the cast of the pointer's address and the LocalFree
  // below. IGNORE_INSERTS leaves %1 in the text for `subject` to replace.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length != 0 && text != nullptr ? std::wstring(text, length) : L"";
  if (text != nullptr) LocalFree(text);
  // System messages end in a period and a line break, which would break up the sentences callers
  // build around them.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) {
    char number[32];
    // Without a system text, small codes print in decimal and those above 0xffff, typically
    // HRESULTs, in hexadecimal.
    std::snprintf(number, sizeof number, code > 0xffff ? "error 0x%08lx" : "error %lu",
                  static_cast<unsigned long>(code));
    return number;
  }
  const size_t insert = message.find(L"%1");
  if (insert != std::wstring::npos) message.replace(insert, 2, subject);
  return WideToUtf8(message);
}

std::string SystemMessageInline(DWORD code) {
  std::string text = SystemMessage(code);
  // Lower the first letter unless the second is upper case too (an acronym).
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace corvane_report
