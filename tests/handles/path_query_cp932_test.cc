// Handle paths under the double-byte ANSI code page 932, where the ANSI form
// of a path is longer than its UTF-16 form.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/debug_capture.h"
#include "tests/support/path_query_probe.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

using Lines = std::vector<std::string>;

std::string Convert(const std::wstring& text, UINT cp) {
  const int size = WideCharToMultiByte(cp, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(cp, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
  out.resize(size - 1);
  return out;
}

std::wstring g_name;

LONG NTAPI ScriptedNameQuery(HANDLE, PVOID, PVOID info, ULONG length, ULONG cls) {
  const ULONG bytes = static_cast<ULONG>(g_name.size() * sizeof(wchar_t));
  if (cls != 9 || length < sizeof(ULONG) + bytes) return static_cast<LONG>(0xC0000004);
  ULONG* record = static_cast<ULONG*>(info);
  record[0] = bytes;
  std::memcpy(record + 1, g_name.data(), bytes);
  return 0;
}

// The held files are on N:: the end-to-end tests count every process that
// holds a file on M:, and ctest runs test processes side by side.
class PathQueryCp932 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetACP() != 932) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 932";
    CORVANE_REQUIRE_DRIVE('N');
    dir_.reset(new ScratchDir('N', "pathquery932"));
  }

  std::unique_ptr<ScratchDir> dir_;
  QueryProbe probe_;
  DebugCapture capture_;
};

// The name is shorter in UTF-16 than in ANSI, so converting the whole 260
// units of the request (the name and its zero padding) does not fit 260
// bytes.
TEST_F(PathQueryCp932, JapaneseNameOfARealFileConverts) {
  const std::wstring name = L"\x65E5\x672C\x8A9E\x306E\x30D5\x30A1\x30A4\x30EB.txt";
  std::wstring wideDir(dir_->path().begin(), dir_->path().end());
  const std::wstring widePath = wideDir + L"\\" + name;
  HANDLE file = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const QueryScan scan = probe_.Scan({file}, 'N', &capture_);
  CloseHandle(file);
  DeleteFileW(widePath.c_str());
  ASSERT_EQ(scan.queries.size(), 1u) << scan.log;
  EXPECT_EQ(scan.queries[0], ResolvedLines(Convert(widePath, CP_UTF8))) << scan.log;
  EXPECT_EQ(scan.paths, Lines({Convert(widePath, 932)}));
  EXPECT_EQ(scan.found, scan.paths);
}

// A path of at most 259 UTF-16 units whose ANSI form is longer than 259
// bytes comes back shortened to the whole characters that fit, and
// zero-terminated.
TEST_F(PathQueryCp932, PathLongerThanTheBufferIsShortenedOnWholeCharacters) {
  struct Case {
    const char* name;
    std::wstring relative;  // after "N:\"
    std::string expected;   // the ANSI path that fits
  };
  const std::wstring kanji(150, L'\x65E5');  // two bytes each in code page 932
  const std::string lead = Convert(L"\x65E5", 932);
  std::string kanji127, kanji128;
  for (int i = 0; i < 127; ++i) kanji127 += lead;
  kanji128 = kanji127 + lead;
  const Case kCases[] = {
      {"even split", kanji, "N:\\" + kanji128},
      {"a character would straddle the end", L"a" + kanji, "N:\\a" + kanji127},
  };
  HANDLE file = CreateFileA(dir_->MakeFile("long.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  probe_.script().ReplaceQueryInformationFile(&ScriptedNameQuery);
  for (const Case& c : kCases) {
    g_name = L"\\" + c.relative;
    const QueryScan scan = probe_.Scan({file}, 'N', &capture_);
    ASSERT_EQ(scan.queries.size(), 1u) << c.name << "\n" << scan.log;
    EXPECT_EQ(scan.queries[0], ResolvedLines(Convert(L"N:" + g_name, CP_UTF8))) << c.name << "\n"
                                                                                << scan.log;
    ASSERT_EQ(scan.paths.size(), 1u) << c.name;
    EXPECT_EQ(scan.paths[0], c.expected) << c.name;
    EXPECT_EQ(scan.found, Lines({c.expected})) << c.name << ": the buffer ends zero-terminated";
  }
  CloseHandle(file);
}

}  // namespace
}  // namespace corvane_test
