// Which volume a handle is on, decided by identity: the forms in which the
// platform names files (\??\M:\f as Wine does, M:\f, and
// \Device\HarddiskVolume2\f as Windows does), a subst letter and a volume
// mounted in a folder. Wine 8 can make neither of the last two, so the
// mount manager's answers are scripted at the DLL's imports; the files are
// real and held by this process.
#include <windows.h>

#include <cwchar>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/nt_api.h"
#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

using Uses = UseMap;

// --- The name forms: NtQueryObject's answers rewritten -----------------------

enum class NameForm { kNative, kDrive, kDevice, kRedirector, kUnc };
// RewritingQueryObject has a fixed signature and no context argument, so the form to answer in
// travels through this global. ExpectInEveryForm sets it before each pass and TearDown puts it
// back to kNative.
NameForm g_form = NameForm::kNative;
// For the network forms: the folder that stands for \\server\share.
std::wstring* g_share = nullptr;

using corvane::NtQueryObjectFn;
using corvane::NtUnicodeString;
// Must be set before the replacement is registered: RewritingQueryObject calls it without a null
// check, in kNative form too.
NtQueryObjectFn g_realQueryObject = nullptr;

// Gets the real name into a buffer of its own, rewrites it there and only then fills the caller's
// buffer. Sizes and "too small" answers therefore fit the rewritten name, which may be longer or
// shorter than the real one.
LONG NTAPI RewritingQueryObject(HANDLE handle, ULONG cls, PVOID info, ULONG length,
                                PULONG returned) {
  // Only class 1, whose answer is read below as a counted string, is rewritten. Other classes must
  // pass through, as their answers have another layout.
  if (cls != 1 || g_form == NameForm::kNative) {
    return g_realQueryObject(handle, cls, info, length, returned);
  }
  // A counted string holds its length in bytes in 16 bits, so this has room for the header and the
  // longest name, however small the caller's buffer is.
  std::vector<BYTE> own(65536 + sizeof(NtUnicodeString));
  ULONG got = 0;
  const LONG status =
      g_realQueryObject(handle, cls, own.data(), static_cast<ULONG>(own.size()), &got);
  // On failure the caller's buffer and *returned stay untouched, and nothing in own is read.
  if (status < 0) return status;
  const NtUnicodeString* real = reinterpret_cast<const NtUnicodeString*>(own.data());
  // The length is in bytes: 46 bytes make a name of 23 characters. The count is passed on so that
  // no terminator is needed.
  std::wstring name(real->buffer, real->length / sizeof(wchar_t));
  const bool network = g_form == NameForm::kRedirector || g_form == NameForm::kUnc;
  if (network) {
    const std::wstring shared = L"\\??\\" + *g_share;
    if (name.size() >= shared.size() &&
        CompareStringOrdinal(name.c_str(), static_cast<int>(shared.size()), shared.c_str(),
                             static_cast<int>(shared.size()), TRUE) == CSTR_EQUAL) {
      name = (g_form == NameForm::kRedirector ? L"\\Device\\Mup\\server\\share"
                                              : L"\\??\\UNC\\server\\share") +
             name.substr(shared.size());
    }
  } else if (name.size() >= 6 && name.compare(0, 4, L"\\??\\") == 0 && name[5] == L':') {
    name = g_form == NameForm::kDrive ? name.substr(4) : DriveDevice(name[4]) + name.substr(6);
  }
  SIZE_T needed = 0;
  // Sets needed to the size for the rewritten name, which is what *returned must carry for a
  // caller that retries with a larger buffer.
  const LONG answer = AnswerUnicodeString(name, info, length, &needed);
  if (returned != nullptr) *returned = static_cast<ULONG>(needed);
  return answer;
}

// --- The mount manager, scripted -------------------------------------------

struct MountScript {
  // Keys are matched exactly, case included ("P:"). An empty value scripts a name that does not
  // exist, which is different from having no entry: that one is asked of the platform.
  std::map<std::wstring, std::wstring> devices;  // QueryDosDeviceW answers
  std::wstring mountFolder;                      // X:\dir\ where a volume is mounted
  // SetUp fills this in for every test with N:'s real volume name. It takes effect in the volume
  // name answers only once mountFolder is set.
  std::wstring mountedVolume;                    // \\?\Volume{...}\ mounted there
  // Every mount point of a volume (\\?\Volume{...}\), for the volumes
  // scripted; the others answer as Wine does (their letter only).
  std::map<std::wstring, std::vector<std::wstring>> volumePaths;
};
// Points at the running fixture's mounts_. The scripted functions use it unchecked, so it must be
// set before the first import is patched and outlive the last patch.
MountScript* g_mounts = nullptr;
decltype(&::QueryDosDeviceW) g_realQueryDosDevice = nullptr;
decltype(&::GetVolumePathNameW) g_realVolumePathName = nullptr;
decltype(&::GetVolumeNameForVolumeMountPointW) g_realVolumeName = nullptr;
decltype(&::GetVolumePathNamesForVolumeNameW) g_realVolumePathNames = nullptr;

// The size check comes first because the comparison reads prefix.size() characters of text. A
// match says nothing of the character after the prefix: a caller that needs whole path components
// passes a prefix ending in a backslash or checks that character itself, as OnTheShare does.
bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() &&
         CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

decltype(&::GetLogicalDrives) g_realLogicalDrives = nullptr;

// The scripted letters are in use as well.
DWORD WINAPI ScriptedLogicalDrives() {
  // Bit 0 is A:, so a scripted P: sets bit 15 (0x8000). Longer names and letters with an empty
  // mapping add nothing, and the real drives stay in the mask.
  DWORD drives = g_realLogicalDrives();
  for (const auto& device : g_mounts->devices) {
    if (device.first.size() == 2 && device.first[1] == L':' && !device.second.empty()) {
      drives |= 1u << (towupper(device.first[0]) - L'A');
    }
  }
  return drives;
}

// A null name, which asks for the list of all names, goes to the platform like any name without an
// entry.
DWORD WINAPI ScriptedQueryDosDevice(LPCWSTR name, LPWSTR target, DWORD units) {
  auto it = name != nullptr ? g_mounts->devices.find(name) : g_mounts->devices.end();
  if (it == g_mounts->devices.end()) return g_realQueryDosDevice(name, target, units);
  if (it->second.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (units < it->second.size() + 2) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Copies the string with its own terminator; the next line adds the one that ends the list.
  std::wmemcpy(target, it->second.c_str(), it->second.size() + 1);
  target[it->second.size() + 1] = L'\0';
  return static_cast<DWORD>(it->second.size() + 2);
}

// Gives the mount folder as the volume root of whatever lies in it. As mountFolder ends with a
// backslash, ...\mnt\f matches but ...\mnt2\f and ...\mnt itself do not; those get the platform's
// answer.
BOOL WINAPI ScriptedVolumePathName(LPCWSTR path, LPWSTR root, DWORD units) {
  const std::wstring given = path;
  if (g_mounts->mountFolder.empty() || !StartsWithNoCase(given, g_mounts->mountFolder)) {
    return g_realVolumePathName(path, root, units);
  }
  // The folder's length plus its terminator must fit, else the call fails with nothing written to
  // root.
  if (units < g_mounts->mountFolder.size() + 1) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  std::wmemcpy(root, g_mounts->mountFolder.c_str(), g_mounts->mountFolder.size() + 1);
  return TRUE;
}

// Unlike the path lookup above, this one wants the mount point itself: the whole string must equal
// mountFolder, trailing backslash included, in either case.
BOOL WINAPI ScriptedVolumeName(LPCWSTR mountPoint, LPWSTR volume, DWORD units) {
  if (g_mounts->mountFolder.empty() ||
      CompareStringOrdinal(mountPoint, -1, g_mounts->mountFolder.c_str(), -1, TRUE) != CSTR_EQUAL) {
    return g_realVolumeName(mountPoint, volume, units);
  }
  if (units < g_mounts->mountedVolume.size() + 1) return FALSE;
  std::wmemcpy(volume, g_mounts->mountedVolume.c_str(), g_mounts->mountedVolume.size() + 1);
  return TRUE;
}

BOOL WINAPI ScriptedVolumePathNames(LPCWSTR volume, LPWSTR names, DWORD units, PDWORD needed) {
  // A linear search and not find(), because volume names are compared without regard to case while
  // the map's keys are ordered with it.
  auto it = g_mounts->volumePaths.begin();
  while (volume != nullptr && it != g_mounts->volumePaths.end() &&
         CompareStringOrdinal(volume, -1, it->first.c_str(), -1, TRUE) != CSTR_EQUAL) {
    ++it;
  }
  if (volume == nullptr || it == g_mounts->volumePaths.end()) {
    return g_realVolumePathNames(volume, names, units, needed);
  }
  std::wstring list;
  // Adding L'\0' as a character puts a real null into the string. {N:\, M:\mnt\} gives 4 + 8
  // units, and the null that ends the list makes 13.
  for (const std::wstring& path : it->second) list += path + L'\0';
  list += L'\0';
  // Set before the size check so that a caller whose buffer is too small learns how much to bring.
  if (needed != nullptr) *needed = static_cast<DWORD>(list.size());
  if (units < list.size()) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  // Copied by count, since a string copy would stop at the null after the first path.
  std::wmemcpy(names, list.data(), list.size());
  return TRUE;
}

// \\server\share stands for the test's folder on M: (g_share) where the
// DLL asks what a network path is; opening it for its final name fails as
// for a server that does not answer. Wine answers ERROR_BAD_DEV_TYPE for
// any UNC path.
decltype(&::GetFileAttributesW) g_realFileAttributes = nullptr;
decltype(&::CreateFileW) g_realCreateFile = nullptr;
// The long form only: a path passed as \\server\share does not match and goes to the platform.
const wchar_t kShare[] = L"\\\\?\\UNC\\server\\share";

// The prefix must end at a component, so \\?\UNC\server\share2 is not on the share. The prefix
// test comes first, which makes the character read after it lie within the string or at its
// terminator. While g_share is null, no path is on the share.
bool OnTheShare(LPCWSTR path) {
  return g_share != nullptr && path != nullptr && StartsWithNoCase(path, kShare) &&
         (path[std::wcslen(kShare)] == L'\0' || path[std::wcslen(kShare)] == L'\\');
}

DWORD WINAPI ScriptedFileAttributes(LPCWSTR path) {
  if (!OnTheShare(path)) return g_realFileAttributes(path);
  // \\?\UNC\server\share\dir turns into \\?\M:\identity-5\dir. The real call then answers and sets
  // the last error, so a file missing on the share is told just as a local one is.
  const std::wstring local = L"\\\\?\\" + *g_share + (path + std::wcslen(kShare));
  return g_realFileAttributes(local.c_str());
}

HANDLE WINAPI ScriptedCreateFile(LPCWSTR path, DWORD access, DWORD share,
                                 LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                 HANDLE model) {
  if (!OnTheShare(path)) {
    return g_realCreateFile(path, access, share, security, disposition, flags, model);
  }
  // Whatever access is asked for, the share cannot be opened, so the DLL has to manage with the
  // attributes and the names of handles.
  SetLastError(ERROR_BAD_NETPATH);
  return INVALID_HANDLE_VALUE;
}

// Files are really held on M: and N: by the test process, while the DLL's view of names, letters
// and mounts is scripted. A test first fills in mounts_ (and g_share for the network forms), then
// calls ExpectInEveryForm, which does the surveys.
class VolumeIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    CORVANE_REQUIRE_DRIVE('N');
    onM_.reset(new ScratchDir('M', "identity"));
    onN_.reset(new ScratchDir('N', "identity"));
    m_ = Wide(onM_->path());
    n_ = Wide(onN_->path());
    // CreateDirectoryW makes one level at a time, so parents come before children. The last one is
    // M:\identity-5\mnt\identity-5: n_ without its "N:" under the mount folder, the place where
    // N:'s scratch folder would appear if its volume were mounted there.
    for (const std::wstring& folder : {m_ + L"\\dir", m_ + L"\\dir\\sub", m_ + L"\\dir2",
                                       m_ + L"\\mnt", m_ + L"\\mnt" + n_.substr(2)}) {
      ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr))
          << std::string(folder.begin(), folder.end());
    }
    for (const std::wstring& file : {m_ + L"\\dir\\a.txt", m_ + L"\\dir\\sub\\b.txt",
                                     m_ + L"\\dir2\\c.txt", n_ + L"\\x.txt"}) {
      // OPEN_ALWAYS creates the file, and the handle stays open so that a survey finds this
      // process using it.
      HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, 0, nullptr);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE);
      // Stored one by one, so that TearDown closes those already open if a later one fails.
      held_.push_back(handle);
    }
    wchar_t volume[64] = {};
    // Asked before the imports are patched; the platform's name for N:, with its trailing
    // backslash, is what the scripted answers use later.
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"N:\\", volume, 64));
    mounts_.mountedVolume = volume;
    g_mounts = &mounts_;
    g_realQueryObject = corvane::NtProc<NtQueryObjectFn>("NtQueryObject");
    script_.Replace("NtQueryObject", reinterpret_cast<void*>(&RewritingQueryObject));
    queryDosDevice_.reset(new Interpose<decltype(&::QueryDosDeviceW)>(
        "kernel32.dll", "QueryDosDeviceW", &ScriptedQueryDosDevice));
    // The original is known only once the patch is in place, and the scripted function calls it
    // unchecked. Nothing may call into the DLL between these two steps; the same holds for each
    // pair below.
    g_realQueryDosDevice = queryDosDevice_->original();
    logicalDrives_.reset(new Interpose<decltype(&::GetLogicalDrives)>(
        "kernel32.dll", "GetLogicalDrives", &ScriptedLogicalDrives));
    g_realLogicalDrives = logicalDrives_->original();
    volumePathName_.reset(new Interpose<decltype(&::GetVolumePathNameW)>(
        "kernel32.dll", "GetVolumePathNameW", &ScriptedVolumePathName));
    g_realVolumePathName = volumePathName_->original();
    volumeName_.reset(new Interpose<decltype(&::GetVolumeNameForVolumeMountPointW)>(
        "kernel32.dll", "GetVolumeNameForVolumeMountPointW", &ScriptedVolumeName));
    g_realVolumeName = volumeName_->original();
    volumePathNames_.reset(new Interpose<decltype(&::GetVolumePathNamesForVolumeNameW)>(
        "kernel32.dll", "GetVolumePathNamesForVolumeNameW", &ScriptedVolumePathNames));
    g_realVolumePathNames = volumePathNames_->original();
    fileAttributes_.reset(new Interpose<decltype(&::GetFileAttributesW)>(
        "kernel32.dll", "GetFileAttributesW", &ScriptedFileAttributes));
    g_realFileAttributes = fileAttributes_->original();
    createFile_.reset(new Interpose<decltype(&::CreateFileW)>("kernel32.dll", "CreateFileW",
                                                              &ScriptedCreateFile));
    g_realCreateFile = createFile_->original();
  }

  // The patches come off before g_mounts is cleared, since the scripted functions dereference it.
  // After a SetUp that stopped early, resetting the empty pointers does nothing.
  void TearDown() override {
    createFile_.reset();
    fileAttributes_.reset();
    volumePathNames_.reset();
    volumeName_.reset();
    volumePathName_.reset();
    logicalDrives_.reset();
    queryDosDevice_.reset();
    g_mounts = nullptr;
    // script_ is not reset here. In kNative form its replacement passes calls straight on and
    // needs no g_share.
    g_form = NameForm::kNative;
    g_share = nullptr;
    // Closed before the fixture's members, the scratch folders among them, are destroyed.
    for (HANDLE handle : held_) CloseHandle(handle);
  }

  // Every row in each form of name the platform gives.
  struct Case {
    const char* name;
    std::wstring scope;
    // The whole answer, path to kind. It is compared for equality, so a file too many fails a row
    // as much as a missing one.
    Uses expected;
  };
  // Runs all rows in one form before going on to the next. The expected paths are the same in each
  // form, because the form in which the platform names a file must not show in the result.
  void ExpectInEveryForm(const std::vector<Case>& cases, const std::wstring& under,
                         std::vector<NameForm> forms = {NameForm::kNative, NameForm::kDrive,
                                                        NameForm::kDevice}) {
    for (NameForm form : forms) {
      g_form = form;
      for (const Case& c : cases) {
        // A new ledger for each row, started before the survey, so that a leaked resource is laid
        // to the scope that leaked it.
        ResourceLedger ledger;
        Uses uses;
        // A failed survey ends this helper, and with it the remaining rows and forms, but not the
        // test that called it.
        ASSERT_TRUE(OwnUses(c.scope, under, &uses)) << c.name;
        EXPECT_EQ(uses, c.expected) << c.name << ", name form " << static_cast<int>(form) << "\n"
                                    << Describe(uses);
        EXPECT_TRUE(ledger.balanced()) << c.name << "\n" << ledger.Describe();
      }
    }
    // If the DLL never looked the function up through the script, each pass would have seen native
    // names and proved nothing about the others.
    EXPECT_GT(script_.lookups("NtQueryObject"), 0) << "the names were not the script's";
  }

  std::unique_ptr<ScratchDir> onM_, onN_;
  std::wstring m_, n_;  // M:\identity-<pid>, N:\identity-<pid>
  std::vector<HANDLE> held_;
  // Tests change this after SetUp, and the patched functions see the change at their next call.
  MountScript mounts_;
  ProcAddressScript script_;
  std::unique_ptr<Interpose<decltype(&::QueryDosDeviceW)>> queryDosDevice_;
  std::unique_ptr<Interpose<decltype(&::GetLogicalDrives)>> logicalDrives_;
  std::unique_ptr<Interpose<decltype(&::GetVolumePathNameW)>> volumePathName_;
  std::unique_ptr<Interpose<decltype(&::GetVolumeNameForVolumeMountPointW)>> volumeName_;
  std::unique_ptr<Interpose<decltype(&::GetVolumePathNamesForVolumeNameW)>> volumePathNames_;
  std::unique_ptr<Interpose<decltype(&::GetFileAttributesW)>> fileAttributes_;
  std::unique_ptr<Interpose<decltype(&::CreateFileW)>> createFile_;
};

// \dir is a textual prefix of \dir2, so the folder row fails if scopes are compared without regard
// to component ends. The scratch folders on M: and N: have the same path after the letter, so only
// the volume tells their files apart in the two drive rows.
TEST_F(VolumeIdentity, PlacesEveryFormOfName) {
  const DWORD f = CORVANE_KIND_FILE;
  const std::wstring tag = m_.substr(2);  // \identity-<pid>
  ExpectInEveryForm(
      {
          {"folder", m_ + L"\\dir", {{m_ + L"\\dir\\a.txt", f}, {m_ + L"\\dir\\sub\\b.txt", f}}},
          {"file", m_ + L"\\dir2\\c.txt", {{m_ + L"\\dir2\\c.txt", f}}},
          {"drive M",
           L"M:\\",
           {{m_ + L"\\dir\\a.txt", f}, {m_ + L"\\dir\\sub\\b.txt", f}, {m_ + L"\\dir2\\c.txt", f}}},
          {"drive N", L"N:\\", {{n_ + L"\\x.txt", f}}},
      },
      tag);
}

// The volume itself (\\.\M:) is named \??\M:, M: or \Device\HarddiskVolume2, and
// its root folder the same with a backslash.
TEST_F(VolumeIdentity, VolumeAndRootFolderInEveryForm) {
  const DWORD f = CORVANE_KIND_FILE;
  // Access 0 is enough to hold the volume and asks for no right to read it.
  HANDLE volume = CreateFileW(L"\\\\.\\M:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  held_.push_back(volume);
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE root = CreateFileW(L"M:\\", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  held_.push_back(root);
  // Both handles come back under the one path M:\, with their kinds combined. The folder row shows
  // that neither counts as being inside a folder of the volume.
  ExpectInEveryForm({{"drive",
                      L"M:",
                      {{L"M:\\", CORVANE_KIND_VOLUME | CORVANE_KIND_DIRECTORY},
                       {m_ + L"\\dir\\a.txt", f},
                       {m_ + L"\\dir\\sub\\b.txt", f},
                       {m_ + L"\\dir2\\c.txt", f}}},
                     {"folder", m_ + L"\\dir2", {{m_ + L"\\dir2\\c.txt", f}}}},
                    L"M:\\");
}

// Results carry the letter that was asked for, not the target: the one held b.txt is P:\sub\b.txt,
// Q:\b.txt or its path on M:, depending on the scope.
TEST_F(VolumeIdentity, SubstLetterIsAFolderScopeOfItsTarget) {
  const DWORD f = CORVANE_KIND_FILE;
  mounts_.devices[L"P:"] = L"\\??\\" + m_ + L"\\dir";
  mounts_.devices[L"Q:"] = L"\\??\\P:\\sub";  // a subst of a subst
  ExpectInEveryForm(
      {
          {"subst drive", L"P:\\", {{L"P:\\a.txt", f}, {L"P:\\sub\\b.txt", f}}},
          {"bare subst letter", L"p", {{L"P:\\a.txt", f}, {L"P:\\sub\\b.txt", f}}},
          {"folder of a subst drive", L"P:\\sub", {{L"P:\\sub\\b.txt", f}}},
          {"subst of a subst", L"Q:", {{L"Q:\\b.txt", f}}},
          {"the target itself", m_ + L"\\dir\\sub", {{m_ + L"\\dir\\sub\\b.txt", f}}},
      },
      L".txt");
  Uses uses;
  // Starts as a non-null value so that the check below proves the call cleared it on failure.
  CORVANE_RESULT* result = reinterpret_cast<CORVANE_RESULT*>(1);
  EXPECT_EQ(Corvane().DetectFileUsedExW(L"P:\\no-such-file", nullptr, &result),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(result, nullptr);
}

// W: is a network drive of \\server\share, which this test's folder on M:
// stands for: the redirector names its files \Device\Mup\server\share\...
// (or \??\UNC\server\share\...), and the drive's mapping carries the
// redirector's tag.
TEST_F(VolumeIdentity, NetworkDrive) {
  const DWORD f = CORVANE_KIND_FILE;
  mounts_.devices[L"W:"] = L"\\Device\\LanmanRedirector\\;W:0000000000012345\\server\\share";
  // Turns the share on: the attribute and open calls now answer for it, and the network name forms
  // have a folder to replace.
  g_share = &m_;
  // Only the network forms make sense here. The M: row expects nothing although the files really
  // lie there, since their names now place them on the server.
  ExpectInEveryForm(
      {{"network drive",
        L"W:\\",
        {{L"W:\\dir\\a.txt", f}, {L"W:\\dir\\sub\\b.txt", f}, {L"W:\\dir2\\c.txt", f}}},
       {"local drive", L"M:\\", {}}},
      L".txt", {NameForm::kRedirector, NameForm::kUnc});
}

// The same share named by a network path, as an elevated host that does not
// see the user's drive letters asks: its files are reported under it, and a
// network drive of the share (W:) leads there too.
TEST_F(VolumeIdentity, NetworkPath) {
  const DWORD kFile = CORVANE_KIND_FILE;
  mounts_.devices[L"W:"] = L"\\Device\\LanmanRedirector\\;W:0000000000012345\\server\\share";
  g_share = &m_;
  const std::wstring share = L"\\\\server\\share";
  // Results use the short \\server\share form even when the scope is given in the long one. The
  // row with slashes and dots comes down to \\server\share\dir\sub, so it must not report
  // dir\a.txt.
  ExpectInEveryForm({{"the share's root",
                      share,
                      {{share + L"\\dir\\a.txt", kFile},
                       {share + L"\\dir\\sub\\b.txt", kFile},
                       {share + L"\\dir2\\c.txt", kFile}}},
                     {"a folder, long form",
                      L"\\\\?\\UNC\\server\\share\\dir",
                      {{share + L"\\dir\\a.txt", kFile}, {share + L"\\dir\\sub\\b.txt", kFile}}},
                     {"a folder, with slashes and dots",
                      L"//server/share/dir/sub/../sub",
                      {{share + L"\\dir\\sub\\b.txt", kFile}}},
                     {"a file", share + L"\\dir2\\c.txt", {{share + L"\\dir2\\c.txt", kFile}}}},
                    L".txt", {NameForm::kRedirector, NameForm::kUnc});
  // Opening anything on the share fails with ERROR_BAD_NETPATH, yet the expected error is "not
  // found": the answer has to come from the file's attributes.
  CORVANE_RESULT* result = reinterpret_cast<CORVANE_RESULT*>(1);
  EXPECT_EQ(Corvane().DetectFileUsedExW(L"\\\\server\\share\\no-such-file", nullptr, &result),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(result, nullptr);
}

// N:'s volume is mounted in M:\identity-<pid>\mnt as well.
TEST_F(VolumeIdentity, VolumeMountedInAFolder) {
  const DWORD f = CORVANE_KIND_FILE;
  // Needs its trailing backslash, as both scripted lookups compare against it in that form.
  mounts_.mountFolder = m_ + L"\\mnt\\";
  mounts_.volumePaths[mounts_.mountedVolume] = {L"N:\\", mounts_.mountFolder};
  // N:\identity-5\x.txt seen through the mount is M:\identity-5\mnt\identity-5\x.txt.
  const std::wstring viaMount = m_ + L"\\mnt" + n_.substr(2);
  // Wine mounts nothing there: the file a scope names must exist all the same.
  CloseHandle(CreateFileW((viaMount + L"\\x.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                          nullptr));
  ExpectInEveryForm(
      {
          {"the mount folder", m_ + L"\\mnt", {{viaMount + L"\\x.txt", f}}},
          {"a folder below it", viaMount, {{viaMount + L"\\x.txt", f}}},
          {"a file below it", viaMount + L"\\x.txt", {{viaMount + L"\\x.txt", f}}},
          {"the volume's own letter", L"N:\\", {{n_ + L"\\x.txt", f}}},
          {"the folder beside the mount", m_ + L"\\dir2", {{m_ + L"\\dir2\\c.txt", f}}},
      },
      L".txt");
}

// N:'s volume mounted in M:\identity-<pid>\mnt, seen from the folders around
// it: every file of that volume is in a folder scope above the mount,
// reported through the mount folder. GetVolumePathNameW answers as for a
// folder of M:, so only the volume list tells of the mount.
TEST_F(VolumeIdentity, VolumeMountedBelowAFolderScope) {
  const DWORD kFile = CORVANE_KIND_FILE;
  // mountFolder stays empty here, so the path and volume name lookups are left to the platform.
  mounts_.volumePaths[mounts_.mountedVolume] = {L"N:\\", m_ + L"\\mnt\\"};
  const std::wstring tag = m_.substr(2);  // \identity-<pid>
  const std::wstring viaMount = m_ + L"\\mnt" + tag + L"\\x.txt";
  ExpectInEveryForm(
      {
          {"a folder above the mount",
           m_,
           {{m_ + L"\\dir\\a.txt", kFile},
            {m_ + L"\\dir\\sub\\b.txt", kFile},
            {m_ + L"\\dir2\\c.txt", kFile},
            {viaMount, kFile}}},
          {"the mount folder", m_ + L"\\mnt", {{viaMount, kFile}}},
          {"a folder beside the mount", m_ + L"\\dir2", {{m_ + L"\\dir2\\c.txt", kFile}}},
          {"a file beside the mount", m_ + L"\\dir2\\c.txt", {{m_ + L"\\dir2\\c.txt", kFile}}},
          {"the mounted volume's own letter", L"N:\\", {{n_ + L"\\x.txt", kFile}}},
      },
      tag);
}

}  // namespace
}  // namespace corvane_test
