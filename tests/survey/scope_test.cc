// Scopes of DetectFileUsedExW against files this test process holds open on
// the prefix's drives: which uses each scope reports, under which names.
#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

// Uses of this process, path -> kinds.
using Uses = UseMap;

class SurveyScope : public ::testing::Test {
 protected:
  // The tree has a folder "dir" beside a "dir2", so a scope matched by its bare leading characters
  // would wrongly take in the sibling. The last folder name is outside the ANSI code page.
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "scope"));
    root_ = Wide(dir_->path());
    // CreateDirectoryW makes one level at a time, so each parent stands before its child.
    for (const wchar_t* folder : {L"\\dir", L"\\dir\\sub", L"\\dir2", L"\\\x65e5\x672c"}) {
      ASSERT_TRUE(CreateDirectoryW((root_ + folder).c_str(), nullptr));
    }
    longFolder_ = root_ + L"\\dir\\" + std::wstring(200, L'l');
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + longFolder_).c_str(), nullptr));
    longFolder_ += L"\\" + std::wstring(200, L'm');
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + longFolder_).c_str(), nullptr));
    for (const std::wstring& file :
         {root_ + L"\\dir\\a.txt", root_ + L"\\dir\\sub\\b.txt", root_ + L"\\dir2\\c.txt",
          root_ + L"\\other.txt", root_ + L"\\\x65e5\x672c\\\x30d5\x30a1\x30a4\x30eb.txt",
          root_ + L"\\\x65e5\x672c\\\x00c4.txt", longFolder_ + L"\\long.txt"}) {
      Hold(file, 0);
    }
    // The subfolder is held as well as the file inside it, so the expected uses contain both a
    // directory and a file entry.
    Hold(root_ + L"\\dir\\sub", FILE_FLAG_BACKUP_SEMANTICS);
  }

  // This runs before the fixture's members are destroyed, so the handles are closed by the time
  // the scratch folders go.
  void TearDown() override {
    for (HANDLE handle : held_) CloseHandle(handle);
  }

  // Flags of zero mean a file, which is created if it does not exist; other flags open something
  // that must already be there. A folder needs FILE_FLAG_BACKUP_SEMANTICS for CreateFileW to open
  // it. The handle passes to held_, and TearDown closes it. A failed assertion returns from this
  // function only, not from the test that called it.
  void Hold(const std::wstring& path, DWORD flags) {
    HANDLE handle = CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                flags == 0 ? OPEN_ALWAYS : OPEN_EXISTING, flags, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    held_.push_back(handle);
  }

  std::unique_ptr<ScratchDir> dir_, onS_;
  std::wstring root_;        // M:\scope-<pid>
  std::wstring longFolder_;  // a folder 400 characters below it
  std::vector<HANDLE> held_;
};

TEST_F(SurveyScope, ReportsWhatLiesInTheScopeUnderTheHostsNames) {
  const DWORD f = CORVANE_KIND_FILE;
  const DWORD d = CORVANE_KIND_DIRECTORY;
  const std::wstring r = root_;
  const std::wstring lower = L"m" + r.substr(1);
  // The x in this path is never created, so the dots must be resolved from the text alone:
  // M:/scope-1/dir/./x/../ becomes M:\scope-1\dir.
  std::wstring slashed = r + L"/dir/./x/../";
  for (wchar_t& c : slashed) c = c == L'\\' ? L'/' : c;
  const std::wstring japanese = r + L"\\\x65e5\x672c";
  struct Case {
    const char* name;
    std::wstring scope;
    std::wstring under;  // where this test's files lie, as reported
    Uses expected;
  } cases[] = {
      {"folder",
       r + L"\\dir",
       r,
       {{r + L"\\dir\\a.txt", f},
        {r + L"\\dir\\sub", d},
        {r + L"\\dir\\sub\\b.txt", f},
        {longFolder_ + L"\\long.txt", f}}},
      {"folder with a trailing backslash", r + L"\\dir2\\", r, {{r + L"\\dir2\\c.txt", f}}},
      {"forward slashes and dots",
       slashed,
       r,
       {{r + L"\\dir\\a.txt", f},
        {r + L"\\dir\\sub", d},
        {r + L"\\dir\\sub\\b.txt", f},
        {longFolder_ + L"\\long.txt", f}}},
      {"lower-case letter",
       lower + L"\\dir\\sub",
       L"M" + lower.substr(1),
       {{L"M" + lower.substr(1) + L"\\dir\\sub", d},
        {L"M" + lower.substr(1) + L"\\dir\\sub\\b.txt", f}}},
      {"file", r + L"\\dir\\a.txt", r, {{r + L"\\dir\\a.txt", f}}},
      {"file in other case", r + L"\\DIR\\A.TXT", r, {{r + L"\\DIR\\A.TXT", f}}},
      {"file, long form", L"\\\\?\\" + r + L"\\other.txt", r, {{r + L"\\other.txt", f}}},
      {"folder beyond MAX_PATH", longFolder_, r, {{longFolder_ + L"\\long.txt", f}}},
      {"non-ANSI folder",
       japanese,
       r,
       {{japanese + L"\\\x30d5\x30a1\x30a4\x30eb.txt", f}, {japanese + L"\\\x00c4.txt", f}}},
      {"non-ANSI file in other case",
       japanese + L"\\\x00e4.TXT",
       r,
       {{japanese + L"\\\x00e4.TXT", f}}},
      {"drive",
       L"M:",
       r,
       {{r + L"\\dir\\a.txt", f},
        {r + L"\\dir\\sub", d},
        {r + L"\\dir\\sub\\b.txt", f},
        {r + L"\\dir2\\c.txt", f},
        {r + L"\\other.txt", f},
        {japanese + L"\\\x30d5\x30a1\x30a4\x30eb.txt", f},
        {japanese + L"\\\x00c4.txt", f},
        {longFolder_ + L"\\long.txt", f}}},
      {"another drive", L"N", L"", {}},
  };
  for (const Case& c : cases) {
    // Made afresh for each case, so a leak is charged to the scope that caused it.
    ResourceLedger ledger;
    Uses uses;
    ASSERT_TRUE(OwnUses(c.scope, c.under, &uses)) << c.name;
    // The drive case also lists what the test runner holds elsewhere on M:.
    EXPECT_EQ(uses, c.expected) << c.name << "\n" << Describe(uses);
    EXPECT_TRUE(ledger.balanced()) << c.name << "\n" << ledger.Describe();
  }
}

// A handle to the volume itself is reported as the drive root with the
// volume kind; a handle to the root folder is a directory like any other.
TEST_F(SurveyScope, VolumeHandleAndRootFolder) {
  // An access mask of zero opens the volume without asking for read rights, which is enough for
  // the handle to exist and be found.
  HANDLE volume = CreateFileW(L"\\\\.\\M:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
  // Handed to held_ so that TearDown closes it with the others.
  held_.push_back(volume);
  Hold(L"M:\\", FILE_FLAG_BACKUP_SEMANTICS);
  // Both handles lead to the same path, so the drive scope gives one entry with the two kinds
  // combined. The root lies above the folder scope, which therefore reports neither.
  struct Case {
    const char* name;
    std::wstring scope;
    Uses expected;
  } cases[] = {
      {"drive", L"M:", {{L"M:\\", CORVANE_KIND_VOLUME | CORVANE_KIND_DIRECTORY}}},
      {"folder", root_, {}},
  };
  for (const Case& c : cases) {
    Uses uses;
    ASSERT_TRUE(OwnUses(c.scope, L"", &uses)) << c.name;
    // "M:\" has three characters, so this keeps the drive root and drops the longer paths that
    // SetUp holds open.
    Uses roots;
    for (const auto& use : uses) {
      if (use.first.size() <= 3) roots.insert(use);
    }
    EXPECT_EQ(roots, c.expected) << c.name << "\n" << Describe(uses);
  }
}

// S: and T: report the same volume serial number; each is its own volume.
TEST_F(SurveyScope, TwoVolumesWithOneSerialStayApart) {
  for (char letter : {'S', 'T'}) CORVANE_REQUIRE_DRIVE(letter);
  onS_.reset(new ScratchDir('S', "serial"));  // goes after TearDown closed the file
  const std::wstring file = Wide(onS_->path()) + L"\\held.txt";
  // Only S: gets an open file; T: is left without one, so a use reported there could only come
  // from confusing the two volumes.
  Hold(file, 0);
  DWORD serialS = 0, serialT = 0;
  ASSERT_TRUE(GetVolumeInformationW(L"S:\\", nullptr, 0, &serialS, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(GetVolumeInformationW(L"T:\\", nullptr, 0, &serialT, nullptr, nullptr, nullptr, 0));
  // Equal serials are what the test depends on: with different ones it would pass even if volumes
  // were told apart by serial alone.
  ASSERT_EQ(serialS, serialT) << "the prefix's S: and T: share a serial";
  Uses uses;
  ASSERT_TRUE(OwnUses(L"S:\\", L"S:\\", &uses));
  EXPECT_EQ(uses, (Uses{{file, CORVANE_KIND_FILE}})) << Describe(uses);
  // The map still holds the S: entry when it is passed in again, so the empty result expected
  // below also relies on OwnUses replacing the contents and not adding to them.
  ASSERT_TRUE(OwnUses(L"T:\\", L"", &uses));
  EXPECT_EQ(uses, Uses{}) << Describe(uses);
}

}  // namespace
}  // namespace corvane_test
