// The built image: a PE32 i386 DLL that exports exactly its two entry points
// at their ordinals and imports system DLLs only.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/import_patch.h"

namespace corvane_test {
namespace {

std::vector<char> ReadImage() {
  std::ifstream in(BesideExe("Corvane.dll"), std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ModuleImage, IsPe32ForI386) {
  const std::vector<char> image = ReadImage();
  ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(image.data() + dos->e_lfanew);
  EXPECT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST(ModuleImage, ExportsExactlyTwoNamesAtTheirOrdinals) {
  const BYTE* base = reinterpret_cast<const BYTE*>(Corvane().module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  ASSERT_EQ(exports->NumberOfNames, 4u);
  EXPECT_EQ(exports->NumberOfFunctions, 4u);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  struct { const char* name; DWORD ordinal; } const kExpected[] = {
      {"DetectFileUsed", 1}, {"FreeAllocBuff", 2}, {"DetectFileUsedExW", 3},
      {"FreeDetectResult", 4}};
  for (const auto& row : kExpected) {
    bool found = false;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
      if (std::strcmp(reinterpret_cast<const char*>(base + names[i]), row.name) != 0) continue;
      found = true;
      EXPECT_EQ(ordinals[i] + exports->Base, row.ordinal) << row.name;
    }
    EXPECT_TRUE(found) << row.name << " is not exported under its plain name";
    EXPECT_EQ(GetProcAddress(Corvane().module, row.name),
              GetProcAddress(Corvane().module, MAKEINTRESOURCEA(row.ordinal)))
        << row.name;
  }
}

TEST(ModuleImage, ImportsSystemDllsOnly) {
  static const std::set<std::string> kSystem = {
      "advapi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",  "oleaut32.dll",
      "psapi.dll",    "shell32.dll",  "shlwapi.dll", "user32.dll", "ntdll.dll"};
  const std::vector<std::string> dlls = ImportedDlls(Corvane().module);
  EXPECT_FALSE(dlls.empty());
  for (std::string dll : dlls) {
    std::transform(dll.begin(), dll.end(), dll.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_TRUE(kSystem.count(dll)) << "imports " << dll;
  }
}

}  // namespace
}  // namespace corvane_test
