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
#include <initializer_list>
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
using corvane::survey::Namespace;
using corvane::survey::OtherVolume;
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
  // The other volumes (FindFirstVolumeW): each one's device and mount points.
  std::vector<std::pair<std::wstring, std::vector<std::wstring>>> others = {};
  bool shareOnThisMachine = false;  // the network scope's server is this machine
};

const wchar_t kVolumeM[] = L"\\\\?\\Volume{00000000-0000-0000-0000-00000000000m}\\";
const wchar_t kVolumeN[] = L"\\\\?\\Volume{00000000-0000-0000-0000-00000000000n}\\";

// M: and R: are \Device\HarddiskVolume2, N: is \Device\HarddiskVolume3, P:
// a subst of M:\dir and Q: a subst of P:\sub; X: and Y: are substs of each
// other; W: and K: network drives of \\server\share.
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
      {L'K', L"\\Device\\LanmanRedirector\\;K:0000000000012345\\server\\share\\"},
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

// M:'s volume with others mounted in its folders: volume 5 in M:\mnt\data,
// N:'s (its device not told) in M:\mnt\other, volume 7 in M:\dir\vol, and
// volume 8 only at its own letter.
System WithVolumesBelowM(const std::wstring& mountPoint = L"M:\\") {
  System system = OnM(mountPoint);
  system.letters[L'V'] = L"\\Device\\HarddiskVolume8";
  system.others = {{L"\\Device\\HarddiskVolume5", {L"M:\\mnt\\data\\"}},
                   {L"", {L"N:\\", L"M:\\mnt\\other\\"}},
                   {L"\\Device\\HarddiskVolume7", {L"M:\\dir\\vol\\"}},
                   {L"\\Device\\HarddiskVolume8", {L"V:\\"}}};
  return system;
}

// A network drive: the mount manager names no volume there.
System OnW() { return {Letters(), L"W:\\", L"", L"", {}}; }

// The DFS client, scripted: \\corp\dfs is a namespace, \\broken\x cannot be
// told; every other share is plain. Counts the questions.
int g_namespaceQuestions = 0;
Namespace ScriptedNamespaces(const wchar_t* share) {
  ++g_namespaceQuestions;
  const std::wstring name = share;
  if (CompareStringOrdinal(name.c_str(), -1, L"\\\\corp\\dfs", -1, TRUE) == CSTR_EQUAL) {
    return Namespace::kDfs;
  }
  return name == L"\\\\broken\\x" ? Namespace::kUnknown : Namespace::kPlain;
}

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

  HRESULT Volumes(Array<OtherVolume>* volumes) override {
    ++asked[L"FindFirstVolumeW"];
    for (const auto& other : system_.others) {
      OtherVolume* volume = volumes->Append();
      if (volume == nullptr || !volume->device.Assign(other.first.c_str())) return E_OUTOFMEMORY;
      for (const std::wstring& path : other.second) {
        if (!corvane::AppendText(&volume->paths, path.c_str())) return E_OUTOFMEMORY;
      }
    }
    return S_OK;
  }
  Namespace ShareNamespace(const wchar_t* share) override { return ScriptedNamespaces(share); }
  bool IsThisMachine(const wchar_t*, std::size_t) override { return system_.shareOnThisMachine; }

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

// A network path as ResolveScope leaves it: `display` with a backslash at
// a share's root, `target` without.
Scope NetworkScope(const std::wstring& display, bool isDirectory = true) {
  Scope scope;
  const std::wstring target =
      display.back() == L'\\' ? display.substr(0, display.size() - 1) : display;
  EXPECT_TRUE(scope.display.Assign(display.c_str()));
  EXPECT_TRUE(scope.target.Assign(target.c_str()));
  scope.isNetwork = true;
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
  // Rows that share a system and a scope (display, target): what, name,
  // expected placement, path.
  struct Name {
    const char* what;
    const wchar_t* name;
    Placement expected;
    const wchar_t* path = L"";
  };
  auto rowsOf = [&row](const System& system, const wchar_t* display, const wchar_t* target,
                       std::initializer_list<Name> names) {
    for (const Name& n : names) {
      row(n.what, system, ScopeOf(display, target), n.name, n.expected, n.path);
    }
  };
  // A whole volume, in each form of name.
  rowsOf(OnM(), L"M:\\", L"M:",
         {{"volume, native form", L"\\??\\M:\\dir\\a.txt", in, L"M:\\dir\\a.txt"},
          {"volume, letter form", L"M:\\dir\\a.txt", in, L"M:\\dir\\a.txt"},
          {"volume, device form", L"\\Device\\HarddiskVolume2\\dir\\a.txt", in, L"M:\\dir\\a.txt"},
          {"volume, \\\\?\\ form", L"\\\\?\\m:\\dir\\a.txt", in, L"M:\\dir\\a.txt"},
          {"volume, its root folder", L"\\Device\\HarddiskVolume2\\", in, L"M:\\"},
          {"volume, the other letter of it", L"\\??\\R:\\a.txt", in, L"M:\\a.txt"},
          {"volume, another volume's letter", L"\\??\\N:\\x.txt", elsewhere},
          {"volume, another volume's device", L"\\Device\\HarddiskVolume3\\x.txt", elsewhere},
          {"volume, an unknown device", L"\\Device\\Floppy0\\x.txt", elsewhere},
          {"volume, a letter that names nothing", L"\\??\\Z:\\x.txt", unknown},
          {"volume, a network name", L"\\Device\\Mup\\server\\share\\a.txt", elsewhere},
          {"volume, a name of no known form", L"\\BaseNamedObjects\\x", unknown}});
  // A folder: components compare whole, without regard to case.
  rowsOf(OnM(), L"M:\\dir", L"M:\\dir",
         {{"folder, below it", L"\\Device\\HarddiskVolume2\\DIR\\sub\\b.txt", in,
           L"M:\\dir\\sub\\b.txt"},
          {"folder, itself with a trailing backslash", L"\\??\\M:\\dir\\", in, L"M:\\dir"},
          {"folder, a longer name beside it", L"\\??\\M:\\dir2\\c.txt", elsewhere},
          {"folder, through the volume's other letter", L"R:\\dir\\a.txt", in, L"M:\\dir\\a.txt"},
          {"folder, the volume's root", L"\\Device\\HarddiskVolume2\\a.txt", elsewhere}});
  // A file: only the file itself.
  row("file, itself", OnM(), ScopeOf(L"M:\\dir\\a.txt", L"M:\\dir\\a.txt", false),
      L"\\Device\\HarddiskVolume2\\dir\\a.txt", in, L"M:\\dir\\a.txt");
  row("file, a stream-like name below it", OnM(),
      ScopeOf(L"M:\\dir\\a.txt", L"M:\\dir\\a.txt", false), L"\\??\\M:\\dir\\a.txt\\x", elsewhere);
  // Subst letters: a scope under P: is a folder scope of M:\dir, reported under P:.
  rowsOf(OnM(), L"P:\\", L"M:\\dir",
         {{"subst drive, its target's name", L"\\Device\\HarddiskVolume2\\dir\\sub\\b.txt", in,
           L"P:\\sub\\b.txt"},
          {"subst drive, its own letter", L"\\??\\P:\\a.txt", in, L"P:\\a.txt"},
          {"subst drive, a subst of it", L"Q:\\b.txt", in, L"P:\\sub\\b.txt"},
          {"subst drive, beside its target", L"\\??\\M:\\dir2\\c.txt", elsewhere}});
  row("subst of a subst, the target's name", OnM(), ScopeOf(L"Q:\\", L"M:\\dir\\sub"),
      L"\\??\\M:\\dir\\sub\\b.txt", in, L"Q:\\b.txt");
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
  // Volumes mounted in folders below a folder scope are in it, whole.
  auto below = [](const wchar_t* scope) { return ScopeOf(scope, scope); };
  row("volume mounted below, its device", WithVolumesBelowM(), below(L"M:\\mnt"),
      L"\\Device\\HarddiskVolume5\\d\\x.txt", in, L"M:\\mnt\\data\\d\\x.txt");
  row("volume mounted below, its root folder", WithVolumesBelowM(), below(L"M:\\mnt"),
      L"\\Device\\HarddiskVolume5\\", in, L"M:\\mnt\\data");
  row("volume mounted below, its own letter", WithVolumesBelowM(), below(L"M:\\mnt"),
      L"\\??\\N:\\y.txt", in, L"M:\\mnt\\other\\y.txt");
  row("volume mounted below, its device found by its letter", WithVolumesBelowM(),
      below(L"M:\\mnt"), L"\\Device\\HarddiskVolume3\\y.txt", in, L"M:\\mnt\\other\\y.txt");
  row("volume mounted below, a scope of a folder of the other letter", WithVolumesBelowM(L"R:\\"),
      below(L"R:\\mnt"), L"\\Device\\HarddiskVolume5\\x.txt", in, L"R:\\mnt\\data\\x.txt");
  row("volume mounted below a subst drive", WithVolumesBelowM(), ScopeOf(L"P:\\", L"M:\\dir"),
      L"\\Device\\HarddiskVolume7\\a.txt", in, L"P:\\vol\\a.txt");
  row("volume mounted elsewhere, beside the scope", WithVolumesBelowM(), below(L"M:\\mnt"),
      L"\\Device\\HarddiskVolume7\\a.txt", elsewhere);
  row("volume mounted at its letter only", WithVolumesBelowM(), below(L"M:\\mnt"),
      L"\\Device\\HarddiskVolume8\\a.txt", elsewhere);
  row("volume mounted below, a scope of a longer name", WithVolumesBelowM(), below(L"M:\\mn"),
      L"\\Device\\HarddiskVolume5\\x.txt", elsewhere);
  row("volume mounted in a folder of a whole-volume scope", WithVolumesBelowM(),
      ScopeOf(L"M:\\", L"M:"), L"\\Device\\HarddiskVolume5\\x.txt", elsewhere);
  row("a file scope has no volume below it", WithVolumesBelowM(),
      ScopeOf(L"M:\\mnt", L"M:\\mnt", false), L"\\Device\\HarddiskVolume5\\x.txt", elsewhere);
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
  row("network drive, another letter of its share", OnW(), ScopeOf(L"W:\\", L"W:"),
      L"\\??\\K:\\a.txt", in, L"W:\\a.txt");

  // A network path as the scope: matched as a network drive of its share.
  const std::wstring dir = L"\\\\server\\share\\dir";
  auto unc = [&dir] { return NetworkScope(dir); };
  row("network path, Mup with the redirector's tags", OnW(), unc(),
      L"\\Device\\Mup\\;LanmanRedirector\\;Z:0000000000012345\\server\\share\\dir\\x", in,
      L"\\\\server\\share\\dir\\x");
  row("network path, Mup", OnW(), unc(), L"\\Device\\Mup\\SERVER\\share\\dir\\x", in,
      L"\\\\server\\share\\dir\\x");
  row("network path, plain UNC", OnW(), unc(), L"\\\\server\\share\\dir\\x", in,
      L"\\\\server\\share\\dir\\x");
  row("network path, native UNC", OnW(), unc(), L"\\??\\UNC\\server\\share\\dir", in, dir.c_str());
  row("network path, a mapped letter of its share", OnW(), unc(), L"W:\\dir\\sub\\x", in,
      L"\\\\server\\share\\dir\\sub\\x");
  row("network path, a mapped letter in native form", OnW(), unc(), L"\\??\\K:\\dir\\x", in,
      L"\\\\server\\share\\dir\\x");
  row("network path, a mapped letter beside it", OnW(), unc(), L"\\??\\W:\\dir2\\x", elsewhere);
  row("network path, beside it", OnW(), unc(), L"\\Device\\Mup\\server\\share\\dir2\\x", elsewhere);
  row("network path, another share", OnW(), unc(), L"\\Device\\Mup\\server\\other\\dir\\x",
      elsewhere);
  row("network path, the share under a full server name", OnW(), unc(),
      L"\\Device\\Mup\\server.corp.example\\share\\dir\\x", unknown);
  row("network path, the share under an address", OnW(), unc(), L"\\\\10.0.0.5\\share\\x", unknown);
  row("network path, a local volume", OnW(), unc(), L"\\Device\\HarddiskVolume2\\dir\\x",
      elsewhere);
  row("network path, a local letter", OnW(), unc(), L"\\??\\M:\\dir\\x", elsewhere);
  row("network path, a letter that names nothing", OnW(), unc(), L"\\??\\Z:\\dir\\x", unknown);
  row("network path, a volume without a letter", OnW(), unc(), L"\\Device\\HarddiskVolume9\\x",
      elsewhere);
  row("network path, a socket", OnW(), unc(), L"\\Device\\Afd", elsewhere);
  auto onThisMachine = [] {
    System system = OnW();
    system.shareOnThisMachine = true;
    return system;
  };
  row("this machine's share, a local volume", onThisMachine(), unc(),
      L"\\Device\\HarddiskVolume2\\data\\x", unknown);
  row("this machine's share, a local letter", onThisMachine(), unc(), L"M:\\data\\x", unknown);
  row("this machine's share, its network name", onThisMachine(), unc(),
      L"\\Device\\Mup\\server\\share\\dir\\x", in, L"\\\\server\\share\\dir\\x");
  row("share root, below it", OnW(), NetworkScope(L"\\\\server\\share\\"),
      L"\\Device\\Mup\\server\\share\\x", in, L"\\\\server\\share\\x");
  row("share root, itself", OnW(), NetworkScope(L"\\\\server\\share\\"), L"\\\\server\\share", in,
      L"\\\\server\\share\\");
  row("share root, a longer share name", OnW(), NetworkScope(L"\\\\server\\share\\"),
      L"\\Device\\Mup\\server\\share2\\x", elsewhere);
  row("network file, a stream of it", OnW(), NetworkScope(L"\\\\server\\share\\f.txt", false),
      L"\\Device\\Mup\\server\\share\\f.txt:Zone.Identifier", in,
      L"\\\\server\\share\\f.txt:Zone.Identifier");
  row("network file, a name below it", OnW(), NetworkScope(L"\\\\server\\share\\f.txt", false),
      L"\\Device\\Mup\\server\\share\\f.txt\\x", elsewhere);
  // A final name on another server (a namespace's target): both match.
  auto linked = [] {
    return WithFinal(NetworkScope(L"\\\\corp\\dfs\\docs"), L"\\Device\\Mup\\fs1\\data\\docs");
  };
  row("network path, its final name", OnW(), linked(), L"\\Device\\Mup\\fs1\\data\\docs\\x", in,
      L"\\\\corp\\dfs\\docs\\x");
  row("network path, as the host spelt it", OnW(), linked(), L"\\\\corp\\dfs\\docs\\x", in,
      L"\\\\corp\\dfs\\docs\\x");
  // A DFS namespace's links lead to other shares: a name under one, or any
  // other share when the scope is under one, may be the scope's files.
  row("network path, a name under a DFS namespace", OnW(), unc(),
      L"\\Device\\Mup\\corp\\dfs\\docs\\x", unknown);
  row("network path, a share the DFS client cannot tell", OnW(), unc(), L"\\\\broken\\x\\y",
      unknown);
  row("network path under a DFS namespace, another share", OnW(), linked(),
      L"\\Device\\Mup\\fs2\\other\\x", unknown);
  row("network drive, a name under a DFS namespace", OnW(), ScopeOf(L"W:\\", L"W:"),
      L"\\Device\\Mup\\CORP\\dfs\\x", unknown);
  row("local volume, a name under a DFS namespace", OnM(), ScopeOf(L"M:\\", L"M:"),
      L"\\Device\\Mup\\corp\\dfs\\x", elsewhere);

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
  // from the letters, all asked once. A folder scope lists the volumes once,
  // for those mounted in its folders.
  TableSource unnamed(System{Letters(), L"M:\\mnt\\", L"", L"", {}});
  VolumeMap folder;
  ASSERT_TRUE(folder.Build(ScopeOf(L"M:\\mnt", L"M:\\mnt"), &unnamed));
  EXPECT_EQ(unnamed.asked, (Asked{{L"M:", 1},
                                  {L"GetVolumePathNameW", 1},
                                  {L"GetVolumeNameForVolumeMountPointW", 1},
                                  {L"FindFirstVolumeW", 1}}));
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

// The DFS client is asked once per share (the scope's and each other one),
// whatever the case of the names; never for a name on the scope's share.
TEST(Placement, AsksTheDfsClientOncePerShare) {
  TableSource source(OnW());
  VolumeMap map;
  ASSERT_TRUE(map.Build(NetworkScope(L"\\\\server\\share\\dir"), &source));
  g_namespaceQuestions = 0;
  WideString placed;
  const struct {
    const wchar_t* name;
    Placement expected;
  } names[] = {{L"\\Device\\Mup\\server\\share\\dir\\a", Placement::kInScope},
               {L"\\\\other\\s\\a", Placement::kElsewhere},
               {L"\\Device\\Mup\\OTHER\\S\\b", Placement::kElsewhere},
               {L"\\\\other\\s", Placement::kElsewhere}};
  for (const auto& n : names) {
    EXPECT_EQ(map.Place(n.name, std::wcslen(n.name), &placed), n.expected);
  }
  EXPECT_EQ(g_namespaceQuestions, 2);
}

// A network scope's server is told to be this machine by the names the
// system gives it.
TEST(SystemDevices, ShareOnThisMachine) {
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD units = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, computer, &units));
  const struct {
    std::wstring scope;
    bool local;
  } cases[] = {{L"\\\\localhost\\share\\dir", true},
               {L"\\\\127.0.0.1\\share", true},
               {L"\\\\" + std::wstring(computer) + L"\\share", true},
               {L"\\\\server\\share", false}};
  corvane::survey::SystemDevices system;
  for (const auto& c : cases) {
    const std::size_t end = c.scope.find(L'\\', 2);
    const std::wstring server = c.scope.substr(2, end - 2);
    EXPECT_EQ(system.IsThisMachine(server.c_str(), server.size()), c.local) << Narrow(c.scope);
  }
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
    if (c.expected == Placement::kInScope) {
      EXPECT_EQ(placed.c_str(), c.path) << Narrow(name);
    }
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
