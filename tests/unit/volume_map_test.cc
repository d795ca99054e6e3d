// Placement of object names over a device table built in memory: the forms
// in which the platform names files (\??\M:\f as Wine does, M:\f, and
// \Device\HarddiskVolume2\f as Windows does), subst letters and their
// chains, a volume mounted in a folder, a volume with two letters, and a
// network drive; whole disks. Each row is a table of the system's answers, a scope and a
// name. volume_identity_test runs the same kinds of names end to end.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "survey/disk_table.h"
#include "survey/volume_map.h"

namespace corvane_test {
namespace {

using corvane::WideString;
using corvane::survey::DeviceTable;
using corvane::survey::DiskTable;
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

DeviceTable TableOf(const System& system) {
  DeviceTable table;
  for (const auto& letter : system.letters) {
    DeviceTable::Letter& entry = table.letters[letter.first - L'A'];
    entry.defined = true;
    EXPECT_TRUE(entry.answer.Assign(letter.second.c_str()));
  }
  EXPECT_TRUE(table.mountPoint.Assign(system.mountPoint.c_str()));
  EXPECT_TRUE(table.volumeName.Assign(system.volumeName.c_str()));
  EXPECT_TRUE(table.volumeDevice.Assign(system.volumeDevice.c_str()));
  for (const std::wstring& path : system.volumePaths) {
    WideString* added = table.volumePaths.Append();
    EXPECT_TRUE(added != nullptr && added->Assign(path.c_str()));
  }
  return table;
}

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
  row("N:'s own letter, a name through the mount folder", OnN(), ScopeOf(L"N:\\", L"N:"),
      L"\\??\\M:\\mnt\\x.txt", in, L"N:\\x.txt");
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
    const DeviceTable table = TableOf(r.system);
    VolumeMap map;
    ASSERT_TRUE(map.Build(r.scope, table)) << r.what;
    WideString placed;
    const Placement got = map.Place(r.name.c_str(), r.name.size(), &placed);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(r.expected)) << r.what;
    if (got == Placement::kInScope && r.expected == Placement::kInScope) {
      EXPECT_EQ(Narrow(placed.c_str()), Narrow(r.path)) << r.what;
    }
  }
}

TEST(Placement, NothingPlacedWithoutAName) {
  VolumeMap unbuilt;
  WideString placed;
  EXPECT_EQ(unbuilt.Place(L"M:\\a", 4, &placed), Placement::kUnknown);
  const DeviceTable table = TableOf(OnM());
  VolumeMap map;
  ASSERT_TRUE(map.Build(ScopeOf(L"M:\\", L"M:"), table));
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
  const DeviceTable table = TableOf(OnM());
  for (const Case& c : cases) {
    VolumeMap map;
    ASSERT_TRUE(map.Build(c.scope, table)) << c.what;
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
  VolumeMap map;
  ASSERT_TRUE(map.Build(ScopeOf(L"P:\\", L"M:\\dir"), TableOf(OnM())));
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
