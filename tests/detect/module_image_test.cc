// The built images: Corvane.dll of the test's own width (PE32 i386 or PE32+
// x86-64) that exports exactly its entry points at their ordinals, imports
// only system functions that Windows 7 has, says 6.1 as its oldest system,
// and carries the project's version resource, as corvane.exe does.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/import_patch.h"

namespace corvane_test {
namespace {

std::vector<char> ReadImage() {
  // Binary mode keeps the bytes as they are on disk; text mode would translate line ends and shift
  // the header offsets. A file that cannot be opened gives an empty vector, which the size check
  // of the caller catches.
  std::ifstream in(BesideExe("Corvane.dll"), std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const IMAGE_NT_HEADERS* LoadedHeaders() {
  // A module handle is the address at which the image is mapped. Offsets in the headers can be
  // added to it directly, which would not hold for the raw file bytes of ReadImage().
  const BYTE* base = reinterpret_cast<const BYTE*>(Corvane().module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

TEST(ModuleImage, IsADllOfTheTestsWidth) {
  const std::vector<char> image = ReadImage();
  // The size and then the magic are checked before e_lfanew is followed, since in any other file
  // that field could point anywhere.
  ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  // IMAGE_NT_HEADERS is the width's own: PE32 for x86, PE32+ for x86-64.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image.data() + dos->e_lfanew);
  EXPECT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
#if defined(_WIN64)
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
#else
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
#endif
  // This flag is what tells a DLL from an executable; the machine and magic values are the same
  // for both.
  EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST(ModuleImage, NamesWindows7AsItsOldestSystem) {
  const IMAGE_OPTIONAL_HEADER& header = LoadedHeaders()->OptionalHeader;
  EXPECT_EQ(header.MajorOperatingSystemVersion, 6);
  EXPECT_EQ(header.MinorOperatingSystemVersion, 1);
  // The loader refuses an image whose subsystem version is above the running system's, so a higher
  // number here would shut out Windows 7.
  EXPECT_EQ(header.MajorSubsystemVersion, 6);
  EXPECT_EQ(header.MinorSubsystemVersion, 1);
}

TEST(ModuleImage, ExportsItsEntryPointsUndecoratedAtTheirOrdinals) {
  const BYTE* base = reinterpret_cast<const BYTE*>(Corvane().module);
  const IMAGE_DATA_DIRECTORY& dir =
      LoadedHeaders()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  // A mismatch stops the test, because the name tables are read by this count. Equal counts of
  // names and functions, with the distinct ordinals below, leave no slot for a nameless export.
  ASSERT_EQ(exports->NumberOfNames, 6u);
  EXPECT_EQ(exports->NumberOfFunctions, 6u);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  struct {
    const char* name;
    DWORD ordinal;
  } const kExpected[] = {{"DetectFileUsed", 1},    {"FreeAllocBuff", 2},
                         {"DetectFileUsedExW", 3}, {"FreeDetectResult", 4},
                         {"ReleaseFileUsersW", 5}, {"FreeReleaseResult", 6}};
  for (const auto& row : kExpected) {
    bool found = false;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
      // An exact comparison, so a decorated name such as _DetectFileUsed@12 does not match and the
      // row is reported as not found.
      if (std::strcmp(reinterpret_cast<const char*>(base + names[i]), row.name) != 0) continue;
      found = true;
      // The table holds slot numbers counted from zero, and Base turns them into ordinals: with
      // Base 1, slot 2 is ordinal 3, DetectFileUsedExW.
      EXPECT_EQ(ordinals[i] + exports->Base, row.ordinal) << row.name;
    }
    EXPECT_TRUE(found) << row.name << " is not exported under its plain name";
    // Callers may link by name or by ordinal, and both must reach the same code.
    EXPECT_EQ(GetProcAddress(Corvane().module, row.name),
              GetProcAddress(Corvane().module, MAKEINTRESOURCEA(row.ordinal)))
        << row.name;
  }
}

#if !defined(_WIN64) && defined(__GNUC__)
// x86 only: stdcall, the convention the header promises, means that the
// callee pops its arguments. Calls `fn` with three pushed words (the first
// `fn` takes, then spare ones) and gives the bytes that the callee popped.
struct StackCall {
  // The assembly below reads this struct by fixed offsets: the arguments at 0, 4 and 8, the
  // function at 12. Keep the order of the members, and pointers of four bytes.
  const void* args[3];
  const void* fn;
};

// Saves the stack pointer in esi, which a callee must preserve, pushes the three words last first
// and calls. What is still pushed is the saved pointer minus the current one. A callee with two
// arguments pops 8, leaves 4 and gives 12 - 4 = 8; one that pops nothing gives 0. The stack
// pointer is then restored, so the count may be wrong without harming the test.
unsigned BytesPoppedByCallee(const StackCall* call) {
  unsigned left;  // bytes still pushed when the callee returned
  // ecx and edx are listed because a callee may change them, and memory because it writes through
  // the pointers it is given.
  __asm__ __volatile__(
      "movl %%esp, %%esi\n\t"
      "pushl 8(%%edi)\n\t"
      "pushl 4(%%edi)\n\t"
      "pushl (%%edi)\n\t"
      "call *12(%%edi)\n\t"
      "movl %%esi, %%eax\n\t"
      "subl %%esp, %%eax\n\t"
      "movl %%esi, %%esp"
      : "=a"(left)
      : "D"(call)
      : "ecx", "edx", "esi", "memory", "cc");
  return 12 - left;
}

TEST(ModuleImage, EntryPointsPopTheirOwnArgumentsOnX86) {
  USED_PROCESS processes;
  PATH_NODE folders;
  std::memset(&processes, 0x5A, sizeof processes);
  std::memset(&folders, 0x5A, sizeof folders);
  // The empty path matches no drive, so the call needs no particular drive on the machine.
  const StackCall detect = {{"", &processes, &folders},
                            reinterpret_cast<const void*>(Corvane().DetectFileUsed)};
  EXPECT_EQ(BytesPoppedByCallee(&detect), 12u) << "DetectFileUsed";
  // The pattern had made this pointer non-null, so null shows that the call really reached the
  // head through the pushed arguments.
  EXPECT_EQ(processes.pNext, nullptr);
  // Only the two heads are arguments; the null is the spare third word that must stay on the
  // stack.
  const StackCall release = {{&processes, &folders, nullptr},
                             reinterpret_cast<const void*>(Corvane().FreeAllocBuff)};
  EXPECT_EQ(BytesPoppedByCallee(&release), 8u) << "FreeAllocBuff";
  const StackCall freeResult = {
      {nullptr, nullptr, nullptr},
      reinterpret_cast<const void*>(GetProcAddress(Corvane().module, "FreeDetectResult"))};
  ASSERT_NE(freeResult.fn, nullptr);
  EXPECT_EQ(BytesPoppedByCallee(&freeResult), 4u) << "FreeDetectResult(NULL)";
}
#endif

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "dll function" lines of the allowlist beside the test; "dll *" allows all
// of a DLL's functions.
std::set<std::string> ReadAllowlist() {
  std::ifstream in(BesideExe("corvane_imports.txt"));
  std::set<std::string> allowed;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dll, function;
    // Lines with fewer than two fields are skipped, blank ones included. The extraction is tested
    // first, so dll[0] is read only once a word is there.
    if (!(fields >> dll >> function) || dll[0] == '#') continue;
    // DLL names ignore case on Windows but function names do not, so only the DLL part is lowered:
    // "KERNEL32.dll CreateFileA" is stored as "kernel32.dll CreateFileA".
    allowed.insert(Lower(dll) + " " + function);
  }
  return allowed;
}

TEST(ModuleImage, ImportsOnlyAllowedSystemFunctions) {
  const std::set<std::string> allowed = ReadAllowlist();
  // An empty list would report every import as forbidden and hide the real cause, a list that is
  // absent or empty.
  ASSERT_FALSE(allowed.empty()) << "no allowlist beside the test";
  const BYTE* base = reinterpret_cast<const BYTE*>(Corvane().module);
  const IMAGE_DATA_DIRECTORY& dir =
      LoadedHeaders()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  int functions = 0;
  // The descriptor array has no count; an entry with a zero Name ends it.
  for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       d->Name != 0; ++d) {
    const std::string dll = Lower(reinterpret_cast<const char*>(base + d->Name));
    if (allowed.count(dll + " *")) continue;
    // The loader overwrites the other table, FirstThunk, with addresses. In a loaded module the
    // names can be read only through this one.
    ASSERT_NE(d->OriginalFirstThunk, 0u) << dll;
    const auto* first = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    for (const IMAGE_THUNK_DATA* thunk = first; thunk->u1.AddressOfData != 0; ++thunk) {
      ++functions;
      // An import by ordinal has no name to look up. It must be left before the code below, which
      // would take the ordinal value for an offset.
      if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) {
        ADD_FAILURE() << "imports " << dll << " by ordinal " << IMAGE_ORDINAL(thunk->u1.Ordinal);
        continue;
      }
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + thunk->u1.AddressOfData);
      const std::string function = reinterpret_cast<const char*>(byName->Name);
      EXPECT_TRUE(allowed.count(dll + " " + function))
          << "imports " << dll << "!" << function << ", which tests/detect/import_allowlist.txt "
          << "does not list";
    }
  }
  // Guards against a walk that checked nothing. Functions of DLLs allowed by "*" are not counted,
  // so at least one import must come from a DLL listed by function.
  EXPECT_GT(functions, 0);
}

// The version resource of Corvane.dll and corvane.exe, beside the test.
struct VersionRow {
  const char* file;
  const char* originalFilename;
};

std::string VersionString(const std::vector<BYTE>& block, const char* name) {
  const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  // A missing string and an empty one both give "", so a single comparison covers both. The value
  // points into `block` and is copied into the returned string.
  if (!VerQueryValueA(block.data(), key.c_str(), &value, &length) || length == 0) return "";
  return static_cast<const char*>(value);
}

TEST(ModuleImage, CarriesTheProjectVersion) {
  const VersionRow kRows[] = {{"Corvane.dll", "Corvane.dll"}, {"corvane.exe", "corvane.exe"}};
  const std::string expected = CORVANE_TEST_VERSION ".0";
  for (const VersionRow& row : kRows) {
    SCOPED_TRACE(row.file);
    const std::string path = BesideExe(row.file);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version resource, error " << GetLastError();
    std::vector<BYTE> block(size, 0x5A);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // "\\" asks for the fixed block of numbers at the root. `fixed` then points into `block`,
    // which must outlive its use.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    std::ostringstream four;
    four << HIWORD(fixed->dwFileVersionMS) << "." << LOWORD(fixed->dwFileVersionMS) << "."
         << HIWORD(fixed->dwFileVersionLS) << "." << LOWORD(fixed->dwFileVersionLS);
    EXPECT_EQ(four.str(), expected);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    // The resource holds the version as numbers and again as text, and nothing in the format ties
    // them together, so both are compared with the same expected value.
    EXPECT_EQ(VersionString(block, "FileVersion"), expected);
    EXPECT_EQ(VersionString(block, "ProductVersion"), expected);
    EXPECT_EQ(VersionString(block, "ProductName"), "Corvane");
    EXPECT_EQ(VersionString(block, "OriginalFilename"), row.originalFilename);
    EXPECT_NE(VersionString(block, "FileDescription"), "");
    EXPECT_NE(VersionString(block, "LegalCopyright").find("Corvane"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane_test
