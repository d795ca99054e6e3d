// Placement of object names over a device source in memory: the forms
// in which the platform names files (\??\M:\f as Wine does, M:\f, and
// \Device\HarddiskVolume2\f as Windows does), subst letters and their
// chains, a volume mounted in a folder, a volume with two letters, and a
// network drive. Each row is a table of the system's answers, a scope and a
// name; the source counts what it is asked, so that the map is seen to ask
// only what a name needs. volume_identity_test runs the same kinds of names
// end to end.
#include <windows.h>

#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "survey/disk_table.h"
#include "survey/volume_map.h"

namespace corvane_test {
namespace {

using corvane::Array;
using corvane::WideString;
using corvane::survey::DeviceSource;
using corvane::survey::DiskTable;
using corvane::survey::Lookup;
using corvane::survey::Placement;
using corvane::survey::Scope;
using corvane::survey::VolumeMap;

// A device table in literal form: the system's answers.
struct System {
  std::map<wchar_t, std::wstring> letters;  // QueryDosDeviceW for X:
  std::wstring mountPoint;                  // GetVolumePathNameW of the scope's target
  std::wstring volumeName;                  // GetVolumeNameForVolumeMountPointW of it
  std::wstring volumeDevice;                // QueryDosDeviceW of that volume
  std::vector<std::wstring> volumePaths;    // GetVolumePathNamesForVolumeNameW
};

const wchar_t kVolumeM[] = L"\\\\?\\Volume{00000000-0000-0000-0000-00000000000m}\\";
const wchar_t kVolumeN[] = L"\\\\?\\Volume{00000000-0000-0000-0000-00000000000n}\\";

// M: and R: are \Device\HarddiskVolume2, N: is \Device\HarddiskVolume3, P:
// a subst of M:\dir and Q: a subst of P:\sub; X: and Y: are substs of each
// other; W: a network drive of \\server\share.
std::map<wchar_t, std::wstring> Letters() {
  return {
      {L'M', L"\\Device\\HarddiskVolume2"},
      {L'N', L"\\Device\\HarddiskVolume3"},
      {L'R', L"\\Device\\HarddiskVolume2"},
      {L'P', L"\\??\\M:\\dir"},
      {L'Q', L"\\??\\P:\\sub\\"},
      {L'X', L"\\??\\Y:\\"},
      {L'Y', L"\\??\\X:\\"},
      {L'W', L"\\Device\\LanmanRedirector\\;W:0000000000012345\\server\\share"},
  };
}

// The scope's target on M:'s volume.
System OnM(const std::wstring& mountPoint = L"M:\\") {
  return {Letters(), mountPoint, kVolumeM, L"\\Device\\HarddiskVolume2", {L"M:\\", L"R:\\"}};
}

// N:'s volume, mounted at N:\ and in M:\mnt\.
System MountedInM() {
  return {Letters(), L"M:\\mnt\\", kVolumeN, L"\\Device\\HarddiskVolume3", {L"N:\\", L"M:\\mnt\\"}};
}

// N:'s own letter as the scope's, with the same volume in M:\mnt\.
System OnN() {
  return {Letters(), L"N:\\", kVolumeN, L"\\Device\\HarddiskVolume3", {L"N:\\", L"M:\\mnt\\"}};
}

// A network drive: the mount manager names no volume there.
System OnW() { return {Letters(), L"W:\\", L"", L"", {}}; }

// The system's answers from a System, and how often each was asked.
class TableSource final : public DeviceSource {
 public:
  explicit TableSource(const System& system) : system_(system) {}

  Lookup Letter(wchar_t letter, WideString* answer) override {
    ++asked[std::wstring(1, letter) + L":"];
    auto it = system_.letters.find(letter);
    if (it == system_.letters.end()) return Lookup::kMissing;
    return answer->Assign(it->second.c_str()) ? Lookup::kFound : Lookup::kNoMemory;
  }
  DWORD LettersInUse() override {
    ++asked[L"GetLogicalDrives"];
    DWORD mask = 0;
    for (const auto& letter : system_.letters) mask |= 1u << (letter.first - L'A');
    return mask;
  }
  bool MountPoint(const WideString& path, WideString* mountPoint) override {
    ++asked[L"GetVolumePathNameW"];
    EXPECT_EQ(path.c_str()[path.size() - 1], L'\\');
    return mountPoint->Assign(system_.mountPoint.c_str());
  }
  Lookup VolumeName(const WideString& mountPoint, WideString* volumeName) override {
    ++asked[L"GetVolumeNameForVolumeMountPointW"];
    EXPECT_EQ(std::wstring(mountPoint.c_str()), system_.mountPoint);
    if (system_.volumeName.empty()) return Lookup::kMissing;
    return volumeName->Assign(system_.volumeName.c_str()) ? Lookup::kFound : Lookup::kNoMemory;
  }
  Lookup VolumeDevice(const WideString& volumeName, WideString* device) override {
    ++asked[L"QueryDosDeviceW Volume"];
    EXPECT_EQ(std::wstring(volumeName.c_str()), system_.volumeName);
    if (system_.volumeDevice.empty()) return Lookup::kMissing;
    return device->Assign(system_.volumeDevice.c_str()) ? Lookup::kFound : Lookup::kNoMemory;
  }
  HRESULT VolumePaths(const WideString& volumeName, Array<WideString>* paths) override {
    ++asked[L"GetVolumePathNamesForVolumeNameW"];
    EXPECT_EQ(std::wstring(volumeName.c_str()), system_.volumeName);
    for (const std::wstring& path : system_.volumePaths) {
      WideString* added = paths->Append();
      if (added == nullptr || !added->Assign(path.c_str())) return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  std::map<std::wstring, int> asked;

 private:
  System system_;
};

// A scope as ResolveScope leaves it: `display` under the host's letter,
// `target` with subst letters replaced (L"M:" for a volume's root).
Scope ScopeOf(const std::wstring& display, const std::wstring& target, bool isDirectory = true) {
  Scope scope;
  scope.letter = display[0];
  EXPECT_TRUE(scope.display.Assign(display.c_str()));
  EXPECT_TRUE(scope.target.Assign(target.c_str()));
  scope.isVolume = display.size() == 3 && target.size() == 2 && target[0] == display[0];
  scope.isDirectory = isDirectory;
  return scope;
}

// The scope with the final name the system gives for it.
Scope WithFinal(Scope scope, const wchar_t* finalName) {
  EXPECT_TRUE(scope.finalName.Assign(finalName));
  return scope;
}

struct Row {
  const char* what;
  System system;
  Scope scope;
  std::wstring name;
  Placement expected;
  std::wstring path;  // for kInScope
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(Placement, NamesOverADeviceTable) {
  const Placement in = Placement::kInScope;
  const Placement elsewhere = Placement::kElsewhere;
  const Placement unknown = Placement::kUnknown;
  std::vector<Row> rows;
  auto row = [&rows](const char* what, const System& system, Scope scope, const wchar_t* name,
                     Placement expected, const wchar_t* path = L"") {
    rows.push_back({what, system, static_cast<Scope&&>(scope), name, expected, path});
  };
  // A whole volume, in each form of name.
  row("volume, native form", OnM(), ScopeOf(L"M:\\", L"M:"), L"\\??\\M:\\dir\\a.txt", in,
      L"M:\\dir\\a.txt");
  row("volume, letter form", OnM(), ScopeOf(L"M:\\", L"M:"), L"M:\\dir\\a.txt", in,
      L"M:\\dir\\a.txt");
  row("volume, device form", OnM(), ScopeOf(L"M:\\", L"M:"),
      L"\\Device\\HarddiskVolume2\\dir\\a.txt", in, L"M:\\dir\\a.txt");
  row("volume, \\\\?\\ form", OnM(), ScopeOf(L"M:\\", L"M:"), L"\\\\?\\m:\\dir\\a.txt", in,
      L"M:\\dir\\a.txt");
  row("volume, its root folder", OnM(), ScopeOf(L"M:\\", L"M:"), L"\\Device\\HarddiskVolume2\\", in,
      L"M:\\");
  row("volume, the other letter of it", OnM(), ScopeOf(L"M:\\", L"M:"), L"\\??\\R:\\a.txt", in,
      L"M:\\a.txt");
  row("volume, another volume's letter", OnM(), ScopeOf(L"M:\\", L"M:"), L"\\??\\N:\\x.txt",
      elsewhere);
  row("volume, another volume's device", OnM(), ScopeOf(L"M:\\", L"M:"),
      L"\\Device\\HarddiskVolume3\\x.txt", elsewhere);
  row("volume, an unknown device", OnM(), ScopeOf(L"M:\\", L"M:"), L"\\Device\\Floppy0\\x.txt",
      elsewhere);
  row("volume, a letter that names nothing", OnM(), ScopeOf(L"M:\\", L"M:"), L"\\??\\Z:\\x.txt",
      unknown);
  row("volume, a network name", OnM(), ScopeOf(L"M:\\", L"M:"),
      L"\\Device\\Mup\\server\\share\\a.txt", elsewhere);
  row("volume, a name of no known form", OnM(), ScopeOf(L"M:\\", L"M:"), L"\\BaseNamedObjects\\x",
      unknown);
  // A folder: components compare whole, without regard to case.
  row("folder, below it", OnM(), ScopeOf(L"M:\\dir", L"M:\\dir"),
      L"\\Device\\HarddiskVolume2\\DIR\\sub\\b.txt", in, L"M:\\dir\\sub\\b.txt");
  row("folder, itself with a trailing backslash", OnM(), ScopeOf(L"M:\\dir", L"M:\\dir"),
      L"\\??\\M:\\dir\\", in, L"M:\\dir");
  row("folder, a longer name beside it", OnM(), ScopeOf(L"M:\\dir", L"M:\\dir"),
      L"\\??\\M:\\dir2\\c.txt", elsewhere);
  row("folder, through the volume's other letter", OnM(), ScopeOf(L"M:\\dir", L"M:\\dir"),
      L"R:\\dir\\a.txt", in, L"M:\\dir\\a.txt");
  row("folder, the volume's root", OnM(), ScopeOf(L"M:\\dir", L"M:\\dir"),
      L"\\Device\\HarddiskVolume2\\a.txt", elsewhere);
  // A file: only the file itself.
  row("file, itself", OnM(), ScopeOf(L"M:\\dir\\a.txt", L"M:\\dir\\a.txt", false),
      L"\\Device\\HarddiskVolume2\\dir\\a.txt", in, L"M:\\dir\\a.txt");
  row("file, a stream-like name below it", OnM(),
      ScopeOf(L"M:\\dir\\a.txt", L"M:\\dir\\a.txt", false), L"\\??\\M:\\dir\\a.txt\\x", elsewhere);
  // Subst letters: a scope under P: is a folder scope of M:\dir, reported under P:.
  row("subst drive, its target's name", OnM(), ScopeOf(L"P:\\", L"M:\\dir"),
      L"\\Device\\HarddiskVolume2\\dir\\sub\\b.txt", in, L"P:\\sub\\b.txt");
  row("subst drive, its own letter", OnM(), ScopeOf(L"P:\\", L"M:\\dir"), L"\\??\\P:\\a.txt", in,
      L"P:\\a.txt");
  row("subst drive, a subst of it", OnM(), ScopeOf(L"P:\\", L"M:\\dir"), L"Q:\\b.txt", in,
      L"P:\\sub\\b.txt");
  row("subst of a subst, the target's name", OnM(), ScopeOf(L"Q:\\", L"M:\\dir\\sub"),
      L"\\??\\M:\\dir\\sub\\b.txt", in, L"Q:\\b.txt");
  row("subst drive, beside its target", OnM(), ScopeOf(L"P:\\", L"M:\\dir"),
      L"\\??\\M:\\dir2\\c.txt", elsewhere);
  row("a loop of subst letters", OnM(), ScopeOf(L"M:\\", L"M:"), L"\\??\\X:\\f.txt", unknown);
  // N:'s volume is mounted in M:\mnt as well.
  row("mount folder, N:'s device", MountedInM(), ScopeOf(L"M:\\mnt", L"M:\\mnt"),
      L"\\Device\\HarddiskVolume3\\x.txt", in, L"M:\\mnt\\x.txt");
  row("mount folder, N:'s letter", MountedInM(), ScopeOf(L"M:\\mnt", L"M:\\mnt"),
      L"\\??\\N:\\x.txt", in, L"M:\\mnt\\x.txt");
  row("mount folder, the hidden folder of M:'s own volume", MountedInM(),
      ScopeOf(L"M:\\mnt", L"M:\\mnt"), L"\\Device\\HarddiskVolume2\\mnt\\x.txt", elsewhere);
  row("below the mount folder, N:'s device", MountedInM(), ScopeOf(L"M:\\mnt\\d", L"M:\\mnt\\d"),
      L"\\Device\\HarddiskVolume3\\d\\x.txt", in, L"M:\\mnt\\d\\x.txt");
  // Win32 names (image paths, folder windows) may come through the mount
  // folder; object names of files do not.
  row("N:'s own letter, a Win32 name through the mount folder", OnN(), ScopeOf(L"N:\\", L"N:"),
      L"M:\\mnt\\x.txt", in, L"N:\\x.txt");
  row("N:'s own letter, a \\\\?\\ name through the mount folder", OnN(), ScopeOf(L"N:\\", L"N:"),
      L"\\\\?\\M:\\mnt\\x.txt", in, L"N:\\x.txt");
  row("N:'s own letter, a Win32 name beside the mount folder", OnN(), ScopeOf(L"N:\\", L"N:"),
      L"M:\\mnt2\\x.txt", elsewhere);
  // When the mount manager names no volume, the letters tell the device.
  row("unnamed volume, device form", System{Letters(), L"M:\\", L"", L"", {}},
      ScopeOf(L"M:\\dir", L"M:\\dir"), L"\\Device\\HarddiskVolume2\\dir\\a.txt", in,
      L"M:\\dir\\a.txt");
  row("unnamed volume in a folder, device form", System{Letters(), L"M:\\mnt\\", L"", L"", {}},
      ScopeOf(L"M:\\mnt", L"M:\\mnt"), L"\\Device\\HarddiskVolume2\\mnt\\a.txt", in,
      L"M:\\mnt\\a.txt");
  row("unnamed volume in a folder, an unknown device",
      System{Letters(), L"M:\\mnt\\", L"", L"", {}}, ScopeOf(L"M:\\mnt", L"M:\\mnt"),
      L"\\Device\\Floppy0\\a.txt", unknown);
  // A network drive: the redirector's names, with and without the drive's tag.
  row("network drive, redirector form", OnW(), ScopeOf(L"W:\\", L"W:"),
      L"\\Device\\Mup\\server\\share\\dir\\a.txt", in, L"W:\\dir\\a.txt");
  row("network drive, tagged redirector form", OnW(), ScopeOf(L"W:\\", L"W:"),
      L"\\Device\\LanmanRedirector\\;W:0000000000012345\\server\\share\\a.txt", in, L"W:\\a.txt");
  row("network drive, UNC form", OnW(), ScopeOf(L"W:\\", L"W:"), L"\\??\\UNC\\server\\share\\a.txt",
      in, L"W:\\a.txt");
  row("network drive, another share", OnW(), ScopeOf(L"W:\\", L"W:"),
      L"\\Device\\Mup\\server\\other\\a.txt", elsewhere);
  row("network folder, beside it", OnW(), ScopeOf(L"W:\\dir", L"W:\\dir"),
      L"\\??\\UNC\\server\\share\\dir2\\a.txt", elsewhere);
  row("network drive, a local name", OnW(), ScopeOf(L"W:\\", L"W:"), L"\\??\\M:\\a.txt", elsewhere);

  // Streams: a stream of the scope's file or folder is at the scope; the
  // default data stream and the folder's index are the file and the folder.
  auto fileA = [] { return ScopeOf(L"M:\\dir\\a.txt", L"M:\\dir\\a.txt", false); };
  auto dirM = [] { return ScopeOf(L"M:\\dir", L"M:\\dir"); };
  row("file, a named stream of it", OnM(), fileA(),
      L"\\Device\\HarddiskVolume2\\dir\\a.txt:Zone.Identifier", in,
      L"M:\\dir\\a.txt:Zone.Identifier");
  row("file, its stream with the type", OnM(), fileA(), L"\\??\\M:\\dir\\a.txt:s:$DATA", in,
      L"M:\\dir\\a.txt:s:$DATA");
  row("file, its default stream", OnM(), fileA(), L"\\Device\\HarddiskVolume2\\dir\\a.txt::$DATA",
      in, L"M:\\dir\\a.txt");
  row("file, a stream of a longer name", OnM(), fileA(),
      L"\\Device\\HarddiskVolume2\\dir\\a.txt2:s", elsewhere);
  row("folder, a stream of a file below it", OnM(), dirM(),
      L"\\Device\\HarddiskVolume2\\dir\\f.txt:Zone.Identifier", in,
      L"M:\\dir\\f.txt:Zone.Identifier");
  row("folder, a stream of the folder itself", OnM(), dirM(), L"\\??\\M:\\dir:s", in, L"M:\\dir:s");
  row("folder, its index", OnM(), dirM(), L"\\Device\\HarddiskVolume2\\dir:$I30:$INDEX_ALLOCATION",
      in, L"M:\\dir");
  row("folder, a stream of a longer name beside it", OnM(), dirM(), L"\\??\\M:\\dir2:s", elsewhere);
  // The final name: after a junction (M:\\link -> N:\\data), and the long
  // form of a short (8.3) scope; matched beside the host's spelling and
  // reported under it.
  auto link = [] {
    return WithFinal(ScopeOf(L"M:\\link", L"M:\\link"), L"\\Device\\HarddiskVolume3\\data");
  };
  row("junction, the name after it", OnM(), link(), L"\\Device\\HarddiskVolume3\\data\\f.txt", in,
      L"M:\\link\\f.txt");
  row("junction, the name after it in letter form", OnM(), link(), L"\\??\\N:\\data\\f.txt", in,
      L"M:\\link\\f.txt");
  row("junction, the host's spelling", OnM(), link(), L"\\Device\\HarddiskVolume2\\link\\f.txt", in,
      L"M:\\link\\f.txt");
  row("junction, beside the target", OnM(), link(), L"\\Device\\HarddiskVolume3\\data2\\f.txt",
      elsewhere);
  auto shortName = [] {
    return WithFinal(ScopeOf(L"M:\\JOHNSM~1\\x", L"M:\\JOHNSM~1\\x"),
                     L"\\Device\\HarddiskVolume2\\John Smith\\x");
  };
  row("8.3 scope, a long handle name", OnM(), shortName(),
      L"\\Device\\HarddiskVolume2\\John Smith\\x\\f.txt", in, L"M:\\JOHNSM~1\\x\\f.txt");
  row("8.3 scope, the short handle name", OnM(), shortName(),
      L"\\Device\\HarddiskVolume2\\JOHNSM~1\\x\\f.txt", in, L"M:\\JOHNSM~1\\x\\f.txt");
  // UNC forms: image paths and folder windows give \\\\server\\share; the
  // same share under another name of its server may be the same files.
  row("network drive, plain UNC", OnW(), ScopeOf(L"W:\\", L"W:"), L"\\\\server\\share\\x", in,
      L"W:\\x");
  row("network drive, Mup with the redirector's tags", OnW(), ScopeOf(L"W:\\", L"W:"),
      L"\\Device\\Mup\\;LanmanRedirector\\;W:0000000000012345\\server\\share\\x", in, L"W:\\x");
  row("network drive, the share under a full server name", OnW(), ScopeOf(L"W:\\", L"W:"),
      L"\\Device\\Mup\\server.corp.example\\share\\x", unknown);
  row("network drive, the share under an address", OnW(), ScopeOf(L"W:\\", L"W:"),
      L"\\\\10.0.0.5\\share\\x", unknown);
  row("local volume, a plain UNC name", OnM(), ScopeOf(L"M:\\", L"M:"), L"\\\\server\\share\\x",
      elsewhere);

  for (const Row& r : rows) {
    TableSource source(r.system);
    VolumeMap map;
    ASSERT_TRUE(map.Build(r.scope, &source)) << r.what;
    WideString placed;
    const Placement got = map.Place(r.name.c_str(), r.name.size(), &placed);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(r.expected)) << r.what;
    if (got == Placement::kInScope && r.expected == Placement::kInScope) {
      EXPECT_EQ(Narrow(placed.c_str()), Narrow(r.path)) << r.what;
    }
    for (const auto& question : source.asked) {
      EXPECT_EQ(question.second, 1) << r.what << ": " << Narrow(question.first);
    }
  }
}

// The map asks the system only what the names it places need, once each: a
// drive's root needs its letter alone; a name on another letter that letter;
// the mount points only a Win32 name that the letters leave outside; all
// letters only a device when the scope's own is unknown.
TEST(Placement, AsksOnlyWhatANameNeeds) {
  using Asked = std::map<std::wstring, int>;
  TableSource source(OnN());
  VolumeMap map;
  WideString placed;
  ASSERT_TRUE(map.Build(ScopeOf(L"N:\\", L"N:"), &source));
  EXPECT_EQ(source.asked, (Asked{{L"N:", 1}}));
  for (const wchar_t* name : {L"\\??\\N:\\a.txt", L"\\Device\\HarddiskVolume3\\a.txt",
                              L"\\??\\M:\\mnt\\x.txt", L"\\??\\M:\\b.txt", L"\\??\\N:"}) {
    map.Place(name, std::wcslen(name), &placed);
    map.IsScopeVolume(name, std::wcslen(name));
  }
  EXPECT_EQ(source.asked, (Asked{{L"N:", 1}, {L"M:", 1}}));
  for (const wchar_t* name : {L"M:\\mnt\\x.txt", L"M:\\b.txt", L"\\\\?\\M:\\c.txt"}) {
    map.Place(name, std::wcslen(name), &placed);
  }
  EXPECT_EQ(source.asked, (Asked{{L"N:", 1},
                                 {L"M:", 1},
                                 {L"GetVolumeNameForVolumeMountPointW", 1},
                                 {L"GetVolumePathNamesForVolumeNameW", 1}}));

  // A folder on a volume the mount manager does not name: its device comes
  // from the letters, all asked once.
  TableSource unnamed(System{Letters(), L"M:\\mnt\\", L"", L"", {}});
  VolumeMap folder;
  ASSERT_TRUE(folder.Build(ScopeOf(L"M:\\mnt", L"M:\\mnt"), &unnamed));
  EXPECT_EQ(
      unnamed.asked,
      (Asked{{L"M:", 1}, {L"GetVolumePathNameW", 1}, {L"GetVolumeNameForVolumeMountPointW", 1}}));
  for (const wchar_t* name : {L"\\Device\\HarddiskVolume2\\mnt\\a.txt", L"\\Device\\Floppy0\\a"}) {
    folder.Place(name, std::wcslen(name), &placed);
  }
  EXPECT_EQ(unnamed.asked[L"GetLogicalDrives"], 1);
  for (const auto& letter : Letters()) {
    EXPECT_EQ(unnamed.asked[std::wstring(1, letter.first) + L":"], 1)
        << Narrow(std::wstring(1, letter.first));
  }
}

TEST(Placement, NothingPlacedWithoutAName) {
  VolumeMap unbuilt;
  WideString placed;
  EXPECT_EQ(unbuilt.Place(L"M:\\a", 4, &placed), Placement::kUnknown);
  TableSource source(OnM());
  VolumeMap map;
  ASSERT_TRUE(map.Build(ScopeOf(L"M:\\", L"M:"), &source));
  EXPECT_EQ(map.Place(nullptr, 0, &placed), Placement::kUnknown);
  EXPECT_EQ(map.Place(L"M:\\a", 0, &placed), Placement::kUnknown);
  // Only the first `length` units count.
  EXPECT_EQ(map.Place(L"M:\\ab", 4, &placed), Placement::kInScope);
  EXPECT_EQ(Narrow(placed.c_str()), "M:\\a");
}

TEST(Placement, ScopeVolume) {
  struct Case {
    const char* what;
    Scope scope;
    const wchar_t* name;
    bool expected;
  };
  Case cases[] = {
      {"device", ScopeOf(L"M:\\", L"M:"), L"\\Device\\HarddiskVolume2", true},
      {"device's root folder", ScopeOf(L"M:\\", L"M:"), L"\\Device\\HarddiskVolume2\\", false},
      {"letter", ScopeOf(L"M:\\", L"M:"), L"\\??\\M:", true},
      {"the volume's other letter", ScopeOf(L"M:\\", L"M:"), L"\\??\\R:", true},
      {"another volume", ScopeOf(L"M:\\", L"M:"), L"\\??\\N:", false},
      {"a subst letter of it", ScopeOf(L"M:\\", L"M:"), L"\\??\\P:", false},
      {"a folder scope", ScopeOf(L"M:\\dir", L"M:\\dir"), L"\\??\\M:", false},
      {"a subst drive's scope", ScopeOf(L"P:\\", L"M:\\dir"), L"\\??\\M:", false},
  };
  for (const Case& c : cases) {
    TableSource source(OnM());
    VolumeMap map;
    ASSERT_TRUE(map.Build(c.scope, &source)) << c.what;
    const std::wstring name = c.name;
    EXPECT_EQ(map.IsScopeVolume(name.c_str(), name.size()), c.expected) << c.what;
  }
}

// CORVANE_FLAG_WHOLE_DISK: disk 1 (\Device\Harddisk1\DR3: the DR number
// differs) holds M:'s volume (also R:), N:'s (also mounted in M:\mnt\) and
// one without a letter; \Device\HarddiskVolume9 is on another disk. The
// scope P:\ (a subst of M:\dir) widens to all three volumes.
TEST(Placement, WholeDisks) {
  const wchar_t kUnlettered[] = L"\\\\?\\Volume{00000000-0000-0000-0000-00000000000k}\\";
  struct Volume {
    const wchar_t* name;
    const wchar_t* device;
    std::vector<std::wstring> paths;
    bool scope;
  } volumes[] = {{kVolumeM, L"\\Device\\HarddiskVolume2", {L"R:\\", L"M:\\"}, true},
                 {kVolumeN, L"\\Device\\HarddiskVolume3", {L"M:\\mnt\\", L"N:\\"}, false},
                 {kUnlettered, L"\\Device\\HarddiskVolume7", {}, false}};
  DiskTable disks;
  disks.complete = true;
  DiskTable::Disk* disk = disks.disks.Append();
  ASSERT_TRUE(disk != nullptr && disk->device.Assign(L"\\Device\\Harddisk1\\DR3"));
  disk->number = 1;
  for (const Volume& v : volumes) {
    DiskTable::Volume* volume = disks.volumes.Append();
    ASSERT_TRUE(volume != nullptr && volume->name.Assign(v.name) &&
                volume->device.Assign(v.device));
    volume->scope = v.scope;
    for (const std::wstring& path : v.paths) {
      WideString* added = volume->paths.Append();
      ASSERT_TRUE(added != nullptr && added->Assign(path.c_str()));
    }
  }
  TableSource source(OnM());
  VolumeMap map;
  ASSERT_TRUE(map.Build(ScopeOf(L"P:\\", L"M:\\dir"), &source));
  ASSERT_TRUE(map.Widen(disks, L'M'));
  const std::wstring unlettered = kUnlettered;
  struct Case {
    const wchar_t* name;
    Placement expected;
    std::wstring path;
  } cases[] = {
      {L"\\??\\M:\\other\\f.txt", Placement::kInScope, L"M:\\other\\f.txt"},
      {L"\\??\\R:\\x\\", Placement::kInScope, L"M:\\x"},
      {L"\\??\\N:\\f.txt", Placement::kInScope, L"N:\\f.txt"},
      {L"\\Device\\HarddiskVolume3\\f.txt", Placement::kInScope, L"N:\\f.txt"},
      {L"\\Device\\HarddiskVolume3\\", Placement::kInScope, L"N:\\"},
      {L"\\Device\\HarddiskVolume7\\g", Placement::kInScope, unlettered + L"g"},
      {L"\\??\\P:\\f", Placement::kInScope, L"M:\\dir\\f"},
      {L"\\??\\Q:\\f", Placement::kInScope, L"M:\\dir\\sub\\f"},
      {L"\\Device\\HarddiskVolume9\\f", Placement::kElsewhere, L""},
      {L"\\Device\\Mup\\server\\share\\f", Placement::kElsewhere, L""},
      {L"W:\\f", Placement::kElsewhere, L""},
  };
  for (const Case& c : cases) {
    const std::wstring name = c.name;
    WideString placed;
    EXPECT_EQ(map.Place(name.c_str(), name.size(), &placed), c.expected) << Narrow(name);
    if (c.expected == Placement::kInScope) EXPECT_EQ(placed.c_str(), c.path) << Narrow(name);
  }
  struct Handle {
    const wchar_t* name;
    std::wstring root;  // empty: not a volume or disk of the scope
  } handles[] = {
      {L"\\Device\\Harddisk1\\DR3", L"\\\\.\\PhysicalDrive1"},
      {L"\\Device\\Harddisk0\\DR0", L""},
      {L"\\Device\\HarddiskVolume7", unlettered},
      {L"\\??\\N:", L"N:\\"},
      {L"\\??\\R:", L"M:\\"},
      {L"\\Device\\HarddiskVolume2", L"M:\\"},
      {L"\\Device\\HarddiskVolume3\\", L""},
      {L"\\??\\P:", L""},
      {L"\\Device\\HarddiskVolume9", L""},
  };
  for (const Handle& h : handles) {
    const std::wstring name = h.name;
    const wchar_t* root = map.ScopeVolumeRoot(name.c_str(), name.size());
    EXPECT_EQ(root != nullptr ? std::wstring(root) : L"", h.root) << Narrow(name);
    EXPECT_EQ(map.IsScopeVolume(name.c_str(), name.size()), !h.root.empty()) << Narrow(name);
  }
}

}  // namespace
}  // namespace corvane_test
