// CORVANE_FLAG_WHOLE_DISK through the shipping DLL, with the platform's
// answers scripted at its imports: disk 1 holds M:'s volume, N:'s volume
// (the stick's other partition) and a volume without a letter. The
// unlettered volume's device is \Device\NamedPipe and the disk's one pipe
// on it, so that pipes this test creates carry their names under Wine.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/file_holder.h"
#include "tests/support/import_patch.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

// The fakes compare these names exactly, case and trailing backslash included, so the DLL must
// hand them back as it got them.
const wchar_t kVolumeM[] = L"\\\\?\\Volume{5ca1ab1e-0000-0000-0000-00000000000d}\\";
const wchar_t kVolumeN[] = L"\\\\?\\Volume{5ca1ab1e-0000-0000-0000-00000000000e}\\";
const wchar_t kVolumeK[] = L"\\\\?\\Volume{5ca1ab1e-0000-0000-0000-00000000000f}\\";
const wchar_t kVolumeOther[] = L"\\\\?\\Volume{5ca1ab1e-0000-0000-0000-000000000010}\\";
// Only ever compared with: the fakes accept it as their search, and it must never reach the
// platform's own search functions.
HANDLE const kSearch = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x5e4c));

// State shared by the fakes and the test body. The fakes reach it through g_disk and count in it
// what the DLL opens, asks and closes.
struct DiskScript {
  DWORD extentsError = 0;                 // the scope volume's answer when not 0
  // FakeCreateFile adds an entry and FakeIoControl takes it out at the first extents query. An
  // empty map at the end means that every volume opened was also asked for its disk.
  std::map<HANDLE, std::wstring> opened;  // volume handles handed out
  std::wstring devices[2];                // QueryDosDeviceW of M: and N:
  std::wstring disk;                      // QueryDosDeviceW of PhysicalDrive1
  int searches = 0;                       // open volume searches
  // Index in kVolumes of the name to give next. There is one for all searches, so two at a time
  // would disturb each other.
  int next = 0;
  decltype(&::CreateFileW) createFile = nullptr;
  decltype(&::QueryDosDeviceW) queryDosDevice = nullptr;
};
DiskScript* g_disk = nullptr;

// The order in which the search gives them. The volume that is on no disk comes first, so a survey
// that stopped at its failure would find none of the others.
const wchar_t* const kVolumes[] = {kVolumeOther, kVolumeM, kVolumeK, kVolumeN};

bool SameVolume(const std::wstring& path, const wchar_t* volume) {
  // CreateFileW is given the name without its trailing backslash.
  const std::wstring name = volume;
  // A name passed with its backslash does not match and is opened by the platform.
  return path == name.substr(0, name.size() - 1);
}

HANDLE WINAPI FakeCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE tmpl) {
  const std::wstring given = path != nullptr ? path : L"";
  for (const wchar_t* volume : kVolumes) {
    if (!SameVolume(given, volume)) continue;
    // A real handle on NUL stands for the volume, so the DLL can close it in the normal way and
    // the ledger can count it. It is opened through the saved original.
    const HANDLE handle = g_disk->createFile(L"NUL", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, 0, nullptr);
    g_disk->opened[handle] = volume;
    return handle;
  }
  return g_disk->createFile(path, access, share, sa, disposition, flags, tmpl);
}

BOOL WINAPI FakeIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inBytes, LPVOID out,
                          DWORD outBytes, LPDWORD returned, LPOVERLAPPED overlapped) {
  // Other handles and other control codes go to the platform unchanged.
  const auto found = g_disk->opened.find(device);
  if (found == g_disk->opened.end() || code != IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) {
    return DeviceIoControl(device, code, in, inBytes, out, outBytes, returned, overlapped);
  }
  const std::wstring volume = found->second;
  // Erased before any answer is chosen, so a refused query counts as asked too. It also keeps the
  // map right once the handle is closed and the system gives its value to something else.
  g_disk->opened.erase(found);
  if (volume == kVolumeOther) {
    SetLastError(ERROR_INVALID_FUNCTION);  // not on a disk: an optical drive
    return FALSE;
  }
  // Fails the scope's own volume only; the other volumes of the disk would still answer.
  if (volume == kVolumeM && g_disk->extentsError != 0) {
    SetLastError(g_disk->extentsError);
    return FALSE;
  }
  // The structure includes room for one extent, which is all that is reported here.
  if (outBytes < sizeof(VOLUME_DISK_EXTENTS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* extents = static_cast<VOLUME_DISK_EXTENTS*>(out);
  extents->NumberOfDiskExtents = 1;
  // The same number for each volume that gets this far is what puts them on one disk.
  extents->Extents[0].DiskNumber = 1;
  // M:'s volume starts at 1 MiB and the others at 1 GiB; with a length of 512 MiB, M:'s extent
  // ends before theirs begins.
  extents->Extents[0].StartingOffset.QuadPart = volume == kVolumeM ? 1 << 20 : 1 << 30;
  extents->Extents[0].ExtentLength.QuadPart = 1 << 29;
  *returned = sizeof(VOLUME_DISK_EXTENTS);
  return TRUE;
}

// Gives entry 0 itself and leaves next at 1 for FakeFindNext. The count goes up here and down in
// FakeFindClose, so it is 0 again when each search was closed.
HANDLE WINAPI FakeFindFirst(LPWSTR name, DWORD units) {
  ++g_disk->searches;
  g_disk->next = 1;
  lstrcpynW(name, kVolumes[0], static_cast<int>(units));
  return kSearch;
}

BOOL WINAPI FakeFindNext(HANDLE search, LPWSTR name, DWORD units) {
  // 4 is the number of entries in kVolumes and must change with it.
  if (search != kSearch || g_disk->next >= 4) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  lstrcpynW(name, kVolumes[g_disk->next++], static_cast<int>(units));
  return TRUE;
}

BOOL WINAPI FakeFindClose(HANDLE search) {
  if (search == kSearch) --g_disk->searches;
  return search == kSearch;
}

BOOL WINAPI FakeVolumeName(LPCWSTR mountPoint, LPWSTR name, DWORD units) {
  const std::wstring point = mountPoint;
  // Any other mount point, a folder or a letter in lower case, is asked of the platform.
  const wchar_t* volume = point == L"M:\\" ? kVolumeM : point == L"N:\\" ? kVolumeN : nullptr;
  if (volume == nullptr) return GetVolumeNameForVolumeMountPointW(mountPoint, name, units);
  lstrcpynW(name, volume, static_cast<int>(units));
  return TRUE;
}

BOOL WINAPI FakeVolumePaths(LPCWSTR volume, LPWCH names, DWORD units, PDWORD needed) {
  const std::wstring given = volume;
  const wchar_t* path = given == kVolumeM ? L"M:\\" : given == kVolumeN ? L"N:\\" : L"";
  const std::size_t length = lstrlenW(path);
  *needed = static_cast<DWORD>(length + (length != 0 ? 2 : 1));
  if (units < *needed) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::wstring list = path;
  if (length != 0) list.push_back(L'\0');
  list.push_back(L'\0');
  std::copy(list.begin(), list.end(), names);
  return TRUE;
}

// Writes the device as a list of one string. \Device\NamedPipe has 17 characters, so it needs 19
// units and returns 19; with less room it fails and writes nothing.
DWORD Answer(const std::wstring& device, LPWSTR target, DWORD units) {
  if (units < device.size() + 2) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(device.begin(), device.end(), target);
  target[device.size()] = target[device.size() + 1] = L'\0';
  return static_cast<DWORD>(device.size() + 2);
}

DWORD WINAPI FakeQueryDosDevice(LPCWSTR name, LPWSTR target, DWORD units) {
  const std::wstring given = name != nullptr ? name : L"";
  auto volume = [&](const wchar_t* full) {
    const std::wstring text = full;
    return given == text.substr(4, text.size() - 5);
  };
  if (given == L"PhysicalDrive1") return Answer(g_disk->disk, target, units);
  if (volume(kVolumeM)) return Answer(g_disk->devices[0], target, units);
  if (volume(kVolumeN)) return Answer(g_disk->devices[1], target, units);
  if (volume(kVolumeK)) return Answer(L"\\Device\\NamedPipe", target, units);
  return g_disk->queryDosDevice(name, target, units);
}

std::wstring DeviceOf(const wchar_t* letter) {
  wchar_t device[512] = {};
  // The answer may list several mappings; converting it stops at the first null and so keeps the
  // first, the current one.
  return QueryDosDeviceW(letter, device, 512) != 0 ? device : L"";
}

class WholeDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    CORVANE_REQUIRE_DRIVE('N');
    // Read before anything is patched. The script later gives these devices for the made-up volume
    // names, so files held on the real M: and N: are found on them.
    script_.devices[0] = DeviceOf(L"M:");
    script_.devices[1] = DeviceOf(L"N:");
    // On a shared device N:'s file would count as M:'s, and the survey without the flag could not
    // tell them apart.
    ASSERT_NE(script_.devices[0], script_.devices[1]) << "M: and N: share a device";
    m_.reset(new ScratchDir('M', "whole"));
    n_.reset(new ScratchDir('N', "whole"));
    m_->MakeFile("a.txt");
    n_->MakeFile("other.txt");
    g_disk = &script_;
  }
  // The patches are locals of the test body, so they are gone before the pointer they use is
  // cleared.
  void TearDown() override { g_disk = nullptr; }

  DiskScript script_;
  std::unique_ptr<ScratchDir> m_, n_;
};

TEST_F(WholeDisk, EveryVolumeOfTheDiskAndTheDiskItself) {
  FileHolder holder({m_->At("a.txt"), n_->At("other.txt")});
  ASSERT_TRUE(holder.ready());
  // The disk itself, and a name on the unlettered volume.
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  // The process id keeps the pipe names of runs at the same time apart.
  const std::wstring diskName = L"corvane-disk-" + tag, pipeName = L"corvane-whole-" + tag;
  // With this mapping the first pipe, held by this process, passes for an open handle on the disk
  // itself.
  script_.disk = L"\\Device\\NamedPipe\\" + diskName;
  HANDLE disk = CreateNamedPipeW((L"\\\\.\\pipe\\" + diskName).c_str(), PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  HANDLE pipe = CreateNamedPipeW((L"\\\\.\\pipe\\" + pipeName).c_str(), PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);

  Interpose<decltype(&::CreateFileW)> create("kernel32.dll", "CreateFileW", &FakeCreateFile);
  // FakeCreateFile and FakeQueryDosDevice call on through these saved originals, so they must be
  // set before the first survey. The other fakes call the platform by name and need none.
  script_.createFile = create.original();
  Interpose<decltype(&::QueryDosDeviceW)> dos("kernel32.dll", "QueryDosDeviceW",
                                              &FakeQueryDosDevice);
  script_.queryDosDevice = dos.original();
  Interpose<decltype(&::DeviceIoControl)> io("kernel32.dll", "DeviceIoControl", &FakeIoControl);
  Interpose<decltype(&::FindFirstVolumeW)> first("kernel32.dll", "FindFirstVolumeW",
                                                 &FakeFindFirst);
  Interpose<decltype(&::FindNextVolumeW)> next("kernel32.dll", "FindNextVolumeW", &FakeFindNext);
  Interpose<decltype(&::FindVolumeClose)> close("kernel32.dll", "FindVolumeClose", &FakeFindClose);
  Interpose<decltype(&::GetVolumeNameForVolumeMountPointW)> name(
      "kernel32.dll", "GetVolumeNameForVolumeMountPointW", &FakeVolumeName);
  Interpose<decltype(&::GetVolumePathNamesForVolumeNameW)> paths(
      "kernel32.dll", "GetVolumePathNamesForVolumeNameW", &FakeVolumePaths);

  const std::wstring heldM = Wide(m_->At("a.txt")), heldN = Wide(n_->At("other.txt"));
  // Without a letter or folder to show, a name on this volume is reported under the volume's own
  // name.
  const std::wstring unlettered = std::wstring(kVolumeK) + pipeName;
  // Started after the holder, the pipes and the patches are in place, so it counts only what the
  // surveys leave behind.
  ResourceLedger ledger;
  {
    // Without the flag, N: is another volume.
    const CORVANE_OPTIONS plain =
        SurveyOptions(CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY);
    SurveyResult result(L"M:\\", &plain);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    const UseMap uses = result.Uses(holder.pid());
    EXPECT_EQ(uses.count(heldM), 1u) << result.Describe();
    EXPECT_EQ(uses.count(heldN), 0u) << result.Describe();
    // Without the flag no volume may even be opened to ask for its disk.
    EXPECT_EQ(script_.opened.size(), 0u);
  }
  const CORVANE_OPTIONS options =
      SurveyOptions(CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY | CORVANE_FLAG_WHOLE_DISK);
  // A folder scope on M: widens to its whole volume and the disk's others.
  for (const std::wstring& scope : {std::wstring(L"M:\\"), Wide(m_->path())}) {
    SurveyResult result(scope, &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ(BlockProblems(*result.get()), "");
    // The volume that is on no disk refuses its query in this survey too; passing over it must not
    // mark the answer as incomplete.
    EXPECT_EQ(result->dwIncomplete & CORVANE_INCOMPLETE_DISKS, 0u);
    const UseMap uses = result.Uses(holder.pid());
    EXPECT_EQ(uses.count(heldM), 1u) << result.Describe();
    // Must stop the test here, as at() below throws for a missing key.
    ASSERT_EQ(uses.count(heldN), 1u) << result.Describe();
    EXPECT_EQ(uses.at(heldN), static_cast<DWORD>(CORVANE_KIND_FILE));
    // Both pipes belong to the test process and not to the holder, so the disk and the unlettered
    // volume are looked up under its id.
    const UseMap own = result.Uses(GetCurrentProcessId());
    ASSERT_EQ(own.count(L"\\\\.\\PhysicalDrive1"), 1u) << result.Describe();
    EXPECT_EQ(own.at(L"\\\\.\\PhysicalDrive1"), static_cast<DWORD>(CORVANE_KIND_VOLUME));
    EXPECT_EQ(own.count(unlettered), 1u) << result.Describe();
  }
  // The scope's volume on no disk (or refusing): the scope alone, and the
  // answer says so.
  for (DWORD error : {ERROR_INVALID_FUNCTION, ERROR_ACCESS_DENIED}) {
    // Stays set for the survey below, so M:'s volume cannot be tied to a disk. The call still
    // succeeds, with M:'s file but not N:'s, and flags the disks as incomplete.
    script_.extentsError = error;
    SurveyResult result(L"M:\\", &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_NE(result->dwIncomplete & CORVANE_INCOMPLETE_DISKS, 0u) << error;
    const UseMap uses = result.Uses(holder.pid());
    EXPECT_EQ(uses.count(heldM), 1u) << result.Describe();
    EXPECT_EQ(uses.count(heldN), 0u) << result.Describe();
    EXPECT_EQ(result.Uses(GetCurrentProcessId()).count(L"\\\\.\\PhysicalDrive1"), 0u);
  }
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  EXPECT_EQ(script_.searches, 0);
  EXPECT_EQ(script_.opened.size(), 0u);
  // Closed after the ledger was checked: both were open when it started, and closing them earlier
  // would upset its balance.
  CloseHandle(pipe);
  CloseHandle(disk);
}

TEST_F(WholeDisk, ReleaseRefusesTheFlag) {
  // The flag is refused inside the nested survey options, and the result pointer must be cleared
  // even though the arguments are invalid.
  CORVANE_OPTIONS survey = SurveyOptions(CORVANE_FLAG_WHOLE_DISK);
  CORVANE_RELEASE_OPTIONS options = {};
  options.cbSize = CORVANE_RELEASE_OPTIONS_V1_SIZE;
  options.pSurvey = &survey;
  CORVANE_RELEASE_RESULT* result = reinterpret_cast<CORVANE_RELEASE_RESULT*>(1);
  EXPECT_EQ(Corvane().ReleaseFileUsersW(L"M:\\", &options, &result), E_INVALIDARG);
  EXPECT_EQ(result, nullptr);
}

// What the platform answers for the disks of a drive, for the notes.
TEST_F(WholeDisk, WhatThePlatformAnswers) {
  // Expects nothing, so it passes on any system; its use is the printed lines. A drive that cannot
  // be opened is noted and skipped.
  for (const wchar_t* path : {L"\\\\.\\C:", L"\\\\.\\M:"}) {
    HANDLE volume = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
      std::printf("%ls: open fails, %lu\n", path, GetLastError());
      continue;
    }
    // Zeroed so that the count printed below has a defined value when the query is refused.
    VOLUME_DISK_EXTENTS extents = {};
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                                    &extents, sizeof extents, &got, nullptr);
    // The last error means something only after a failure, so 0 is printed for success.
    std::printf("%ls: disk extents %s, error %lu, %lu extents\n", path, ok ? "answered" : "refused",
                ok ? 0ul : GetLastError(), static_cast<unsigned long>(extents.NumberOfDiskExtents));
    CloseHandle(volume);
  }
  wchar_t device[512] = {};
  std::printf("PhysicalDrive0: %ls\n",
              QueryDosDeviceW(L"PhysicalDrive0", device, 512) != 0 ? device : L"(none)");
}

}  // namespace
}  // namespace corvane_test
