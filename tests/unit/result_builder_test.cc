// The layout of ResultBuilder::Finish, from what a run files in-process:
// processes by image base name (no regard to case) and then pid, each one's
// uses by path with their kinds merged, the unseen by pid with their first
// error, folders in the order found; one block of the process heap with
// every array and string inside it. The pids are not multiples of four, so
// no process of the system has them and the builder learns nothing more of
// them (no image, session 0, not protected).
#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "survey/result_builder.h"

namespace corvane_test {
namespace {

using corvane::survey::FreeResultBlock;
using corvane::survey::ResultBuilder;

constexpr DWORD kZeta = 0xFFFFFF01;
constexpr DWORD kAlphaLow = 0xFFFFFF05;
constexpr DWORD kAlphaHigh = 0xFFFFFF09;
constexpr DWORD kNoImage = 0xFFFFFF0D;
constexpr DWORD kUnseenLow = 0xFFFFFE01;
constexpr DWORD kUnseenHigh = 0xFFFFFE05;

bool Add(ResultBuilder* builder, DWORD pid, const std::wstring& path, DWORD kinds) {
  return builder->AddUse(pid, path.c_str(), path.size(), kinds);
}
bool Image(ResultBuilder* builder, DWORD pid, const std::wstring& path) {
  return builder->SetImagePath(pid, path.c_str(), path.size());
}

std::string Text(LPCWSTR text) {
  if (text == nullptr) return "(null)";
  std::wstring wide(text);
  return std::string(wide.begin(), wide.end());
}

// The block owned, and whether a pointer lies inside it.
class Block {
 public:
  explicit Block(CORVANE_RESULT* result) : result_(result) {
    if (result_ != nullptr) size_ = HeapSize(GetProcessHeap(), 0, result_);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { FreeResultBlock(result_); }

  const CORVANE_RESULT* get() const { return result_; }
  bool Inside(const void* at, size_t bytes) const {
    const BYTE* begin = reinterpret_cast<const BYTE*>(result_);
    const BYTE* p = static_cast<const BYTE*>(at);
    return p >= begin && p + bytes <= begin + size_;
  }
  bool InsideText(LPCWSTR text) const {
    if (text == nullptr || !Inside(text, sizeof(wchar_t))) return false;
    for (LPCWSTR at = text; Inside(at, sizeof(wchar_t)); ++at) {
      if (*at == L'\0') return true;
    }
    return false;
  }

 private:
  CORVANE_RESULT* result_;
  SIZE_T size_ = 0;
};

TEST(ResultLayout, OrderMergesAndOneBlock) {
  const DWORD f = CORVANE_KIND_FILE;
  ResultBuilder builder;
  ASSERT_TRUE(Image(&builder, kZeta, L"C:\\bin\\zeta.exe"));
  ASSERT_TRUE(Image(&builder, kAlphaHigh, L"E:\\alpha.EXE"));
  ASSERT_TRUE(Image(&builder, kAlphaLow, L"D:\\old\\Alpha.exe"));
  ASSERT_TRUE(Image(&builder, kAlphaLow, L"D:\\Alpha.exe"));  // the later path counts
  ASSERT_TRUE(Image(&builder, kUnseenHigh, L"C:\\w\\service.exe"));
  ASSERT_TRUE(Add(&builder, kZeta, L"M:\\b.txt", f));
  ASSERT_TRUE(Add(&builder, kAlphaHigh, L"M:\\one", CORVANE_KIND_DIRECTORY));
  ASSERT_TRUE(Add(&builder, kZeta, L"M:\\A.txt", f));
  ASSERT_TRUE(Add(&builder, kNoImage, L"M:\\n", CORVANE_KIND_MAPPED));
  ASSERT_TRUE(Add(&builder, kZeta, L"M:\\a.txt", CORVANE_KIND_MODULE));  // the same path
  ASSERT_TRUE(Add(&builder, kAlphaLow, L"M:\\alpha.exe", CORVANE_KIND_IMAGE));
  ASSERT_TRUE(Add(&builder, kZeta, L"M:\\C.txt", f));
  ASSERT_TRUE(builder.AddUnseen(kUnseenHigh, ERROR_ACCESS_DENIED));
  ASSERT_TRUE(builder.AddUnseen(kUnseenLow, ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(builder.AddUnseen(kUnseenHigh, ERROR_NOT_ENOUGH_MEMORY));  // the first error stays
  ASSERT_TRUE(builder.AddFolder(L"M:\\second", 9));
  ASSERT_TRUE(builder.AddFolder(L"M:\\first", 8));
  builder.counts().handles = 11;
  builder.counts().fileHandles = 12;
  builder.counts().notDuplicated = 13;
  builder.counts().timedOut = 14;
  builder.counts().unresolved = 15;
  builder.counts().modulesUnread = 16;
  builder.counts().debugPrivilege = TRUE;

  const Block block(builder.Finish());
  const CORVANE_RESULT* r = block.get();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->cbSize, static_cast<DWORD>(CORVANE_RESULT_V2_SIZE));
  EXPECT_EQ(r->cHandles, 11u);
  EXPECT_EQ(r->cFileHandles, 12u);
  EXPECT_EQ(r->cNotDuplicated, 13u);
  EXPECT_EQ(r->cTimedOut, 14u);
  EXPECT_EQ(r->cUnresolved, 15u);
  EXPECT_EQ(r->cModulesUnread, 16u);
  EXPECT_EQ(r->fDebugPrivilege, TRUE);

  // An unknown image has the empty name, which sorts first.
  struct Expected {
    DWORD pid;
    const char* image;
    const char* name;
    std::vector<std::pair<std::string, DWORD>> uses;
  };
  const Expected expected[] = {
      {kNoImage, "", "", {{"M:\\n", CORVANE_KIND_MAPPED}}},
      {kAlphaLow, "D:\\Alpha.exe", "Alpha.exe", {{"M:\\alpha.exe", CORVANE_KIND_IMAGE}}},
      {kAlphaHigh, "E:\\alpha.EXE", "alpha.EXE", {{"M:\\one", CORVANE_KIND_DIRECTORY}}},
      {kZeta,
       "C:\\bin\\zeta.exe",
       "zeta.exe",
       {{"M:\\A.txt", f | CORVANE_KIND_MODULE}, {"M:\\b.txt", f}, {"M:\\C.txt", f}}},
  };
  ASSERT_EQ(r->cProcesses, 4u);
  ASSERT_TRUE(block.Inside(r->pProcesses, 4 * sizeof(CORVANE_PROCESS)));
  for (ULONG p = 0; p < r->cProcesses; ++p) {
    const CORVANE_PROCESS& process = r->pProcesses[p];
    const Expected& e = expected[p];
    EXPECT_EQ(process.dwProcessId, e.pid) << p;
    EXPECT_EQ(process.dwSessionId, 0u) << p;
    ASSERT_TRUE(block.InsideText(process.pszImagePath)) << p;
    ASSERT_TRUE(block.InsideText(process.pszImageName)) << p;
    EXPECT_EQ(Text(process.pszImagePath), e.image) << p;
    EXPECT_EQ(Text(process.pszImageName), e.name) << p;
    ASSERT_EQ(process.cUses, e.uses.size()) << p;
    ASSERT_TRUE(block.Inside(process.pUses, process.cUses * sizeof(CORVANE_USE))) << p;
    for (ULONG u = 0; u < process.cUses; ++u) {
      ASSERT_TRUE(block.InsideText(process.pUses[u].pszPath)) << p << "/" << u;
      // Merged paths keep one of their spellings.
      EXPECT_EQ(CompareStringOrdinal(
                    process.pUses[u].pszPath, -1,
                    std::wstring(e.uses[u].first.begin(), e.uses[u].first.end()).c_str(), -1, TRUE),
                CSTR_EQUAL)
          << p << "/" << u << ": " << Text(process.pUses[u].pszPath);
      EXPECT_EQ(process.pUses[u].dwKinds, e.uses[u].second) << p << "/" << u;
    }
  }

  ASSERT_EQ(r->cUnseen, 2u);
  ASSERT_TRUE(block.Inside(r->pUnseen, 2 * sizeof(CORVANE_UNSEEN)));
  EXPECT_EQ(r->pUnseen[0].dwProcessId, kUnseenLow);
  EXPECT_EQ(r->pUnseen[0].dwError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Text(r->pUnseen[0].pszImageName), "");
  EXPECT_EQ(r->pUnseen[1].dwProcessId, kUnseenHigh);
  EXPECT_EQ(r->pUnseen[1].dwError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Text(r->pUnseen[1].pszImageName), "service.exe");
  for (ULONG i = 0; i < r->cUnseen; ++i) {
    EXPECT_TRUE(block.InsideText(r->pUnseen[i].pszImageName)) << i;
    EXPECT_EQ(r->pUnseen[i].fProtected, FALSE) << i;
  }

  ASSERT_EQ(r->cFolders, 2u);
  ASSERT_TRUE(block.Inside(r->ppszFolders, 2 * sizeof(LPCWSTR)));
  ASSERT_TRUE(block.InsideText(r->ppszFolders[0]));
  ASSERT_TRUE(block.InsideText(r->ppszFolders[1]));
  EXPECT_EQ(Text(r->ppszFolders[0]), "M:\\second");
  EXPECT_EQ(Text(r->ppszFolders[1]), "M:\\first");

  // The arrays are pointer-aligned.
  for (const void* array :
       {static_cast<const void*>(r->pProcesses), static_cast<const void*>(r->pUnseen),
        static_cast<const void*>(r->ppszFolders)}) {
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(array) % 8, 0u);
  }
}

// Handle uses whose paths differ only in case: each spelling once, grouped
// by path; spellings told to be one file merge, others stay apart, and a
// use not through a handle goes with the file spelt as it.
TEST(ResultLayout, CaseOnlySpellingsMergeOnlyAsOneFile) {
  const DWORD f = CORVANE_KIND_FILE;
  ResultBuilder builder;
  const auto handle = [&builder, f](const std::wstring& path, ULONG_PTR value) {
    return builder.AddUse(kZeta, path.c_str(), path.size(), f, FILE_READ_DATA, 1, value);
  };
  ASSERT_TRUE(handle(L"M:\\\x00C4.txt", 0x4));
  ASSERT_TRUE(handle(L"M:\\\x00E4.txt", 0x8));
  ASSERT_TRUE(handle(L"M:\\\x00C4.txt", 0xC));  // the same spelling again
  ASSERT_TRUE(handle(L"M:\\x.txt", 0x10));
  ASSERT_TRUE(handle(L"M:\\X.txt", 0x14));
  ASSERT_TRUE(handle(L"M:\\only.txt", 0x18));
  ASSERT_TRUE(Add(&builder, kZeta, L"M:\\\x00E4.txt", CORVANE_KIND_MODULE));
  ASSERT_TRUE(builder.AddUse(kAlphaLow, L"M:\\x.txt", 8, f, 0, 1, 0x10));  // another process

  corvane::Array<ResultBuilder::CaseVariant> variants;
  ASSERT_TRUE(builder.CaseVariants(&variants));
  std::string listed;
  for (const ResultBuilder::CaseVariant& v : variants) {
    listed += std::to_string(v.group) + ":" + std::to_string(v.handle) + " ";
  }
  // X < x and U+00C4 < U+00E4 by units; x.txt's path sorts before the umlaut's.
  ASSERT_EQ(variants.size(), 4u) << listed;
  EXPECT_EQ(variants[0].handle, 0x14u);
  EXPECT_EQ(variants[1].handle, 0x10u);
  EXPECT_EQ(variants[0].group, variants[1].group);
  EXPECT_TRUE(variants[2].handle == 0x4u || variants[2].handle == 0xCu) << listed;
  EXPECT_EQ(variants[3].handle, 0x8u);
  EXPECT_EQ(variants[2].group, variants[3].group);
  EXPECT_NE(variants[0].group, variants[2].group);
  builder.SetFile(variants[0].use, 1);
  builder.SetFile(variants[1].use, 1);  // X.txt and x.txt: one file
  builder.SetFile(variants[2].use, 2);
  builder.SetFile(variants[3].use, 3);  // two files

  const Block block(builder.Finish());
  ASSERT_NE(block.get(), nullptr);
  const CORVANE_PROCESS* zeta = nullptr;
  for (ULONG p = 0; p < block.get()->cProcesses; ++p) {
    if (block.get()->pProcesses[p].dwProcessId == kZeta) zeta = &block.get()->pProcesses[p];
  }
  ASSERT_NE(zeta, nullptr);
  ASSERT_EQ(zeta->cUses, 4u);
  EXPECT_EQ(CompareStringOrdinal(zeta->pUses[0].pszPath, -1, L"M:\\only.txt", -1, FALSE),
            CSTR_EQUAL);
  EXPECT_EQ(CompareStringOrdinal(zeta->pUses[1].pszPath, -1, L"M:\\x.txt", -1, TRUE), CSTR_EQUAL);
  EXPECT_EQ(std::wstring(zeta->pUses[2].pszPath), L"M:\\\x00C4.txt");
  EXPECT_EQ(zeta->pUses[2].dwKinds, static_cast<DWORD>(f));
  EXPECT_EQ(std::wstring(zeta->pUses[3].pszPath), L"M:\\\x00E4.txt");
  EXPECT_EQ(zeta->pUses[3].dwKinds, static_cast<DWORD>(f | CORVANE_KIND_MODULE));
}

TEST(ResultLayout, NothingFiledGivesNullArrays) {
  ResultBuilder builder;
  const Block block(builder.Finish());
  const CORVANE_RESULT* r = block.get();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->cbSize, static_cast<DWORD>(CORVANE_RESULT_V2_SIZE));
  EXPECT_EQ(r->cProcesses, 0u);
  EXPECT_EQ(r->pProcesses, nullptr);
  EXPECT_EQ(r->cUnseen, 0u);
  EXPECT_EQ(r->pUnseen, nullptr);
  EXPECT_EQ(r->cFolders, 0u);
  EXPECT_EQ(r->ppszFolders, nullptr);
  EXPECT_EQ(r->cHandles, 0u);
  EXPECT_EQ(r->fDebugPrivilege, FALSE);
}

}  // namespace
}  // namespace corvane_test
