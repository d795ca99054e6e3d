// Folder lists with allocated nodes, built by runs that pass or stop at the
// privilege gate, and freed by FreeAllocBuff. The handle scan of every run
// sees an empty snapshot.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/detect_run.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_double.h"

namespace corvane_test {
namespace {

using Paths = std::vector<std::string>;

// Set only while a kLookupRefused script lives; the replacement below passes it to lstrcmpA.
const char* g_refusedPrivilege = nullptr;
Interpose<decltype(&::LookupPrivilegeValueA)>* g_lookupPatch = nullptr;

// Refuses one privilege by name and forwards the rest, so a case can fail the lookup of either
// privilege while the other still resolves.
BOOL WINAPI RefusingLookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid) {
  if (name != nullptr && lstrcmpA(name, g_refusedPrivilege) == 0) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  return g_lookupPatch->original()(system, name, luid);
}

// Ignores its arguments, so every adjustment made through the patched import fails with
// ERROR_ACCESS_DENIED.
BOOL WINAPI RefusedAdjustTokenPrivileges(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES,
                                         PDWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

enum class Gate { kPasses, kAdjustRefused, kLookupRefused };

// While it lives, the privilege gate of a run behaves as `gate` says.
class GateScript {
 public:
  // kPasses installs nothing. The privilege matters only for kLookupRefused, and its pointer is
  // kept, not the text, so the string must outlive this object.
  GateScript(Gate gate, const char* privilege) {
    if (gate == Gate::kAdjustRefused) {
      adjust_.reset(new Interpose<decltype(&::AdjustTokenPrivileges)>(
          "advapi32.dll", "AdjustTokenPrivileges", &RefusedAdjustTokenPrivileges));
    } else if (gate == Gate::kLookupRefused) {
      // The name goes in before the patch, because the replacement compares against it from its
      // first call. The patch pointer can only follow construction, so no lookup may run in
      // between.
      g_refusedPrivilege = privilege;
      lookup_.reset(new Interpose<decltype(&::LookupPrivilegeValueA)>(
          "advapi32.dll", "LookupPrivilegeValueA", &RefusingLookupPrivilegeValueA));
      g_lookupPatch = lookup_.get();
    }
  }
  ~GateScript() {
    // The patch is removed before the globals its replacement reads are cleared. adjust_ shares no
    // globals and goes with the members.
    lookup_.reset();
    g_lookupPatch = nullptr;
    g_refusedPrivilege = nullptr;
  }

 private:
  std::unique_ptr<Interpose<decltype(&::AdjustTokenPrivileges)>> adjust_;
  std::unique_ptr<Interpose<decltype(&::LookupPrivilegeValueA)>> lookup_;
};

class FolderListFree : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "nodes"));
    for (const char* name : {"a", "b"}) {
      ASSERT_TRUE(CreateDirectoryA(dir_->At(name).c_str(), nullptr)) << name;
    }
    // With every entry cleared the scan meets no handle, so the process list stays empty and the
    // only blocks left to count are folder nodes.
    snapshot_.reset(
        new SnapshotScript(&script_, [](std::vector<HandleEntry>* entries) { entries->clear(); }));
  }

  // Declared before snapshot_, which is given its address: members are destroyed in reverse order,
  // so the script outlives its user.
  ProcAddressScript script_;
  std::unique_ptr<SnapshotScript> snapshot_;
  std::unique_ptr<ScratchDir> dir_;
};

// The gate decides only the return value: a refused run returns FALSE yet leaves the same folder
// list, which the caller still has to free.
TEST_F(FolderListFree, TwoFoldersGiveThreeNodesThatFreeAllocBuffFrees) {
  struct Case {
    const char* name;
    Gate gate;
    const char* privilege;
    BOOL result;
  } const kCases[] = {
      {"gate passes", Gate::kPasses, nullptr, TRUE},
      {"AdjustTokenPrivileges refused", Gate::kAdjustRefused, nullptr, FALSE},
      {"SeDebugPrivilege unknown", Gate::kLookupRefused, "SeDebugPrivilege", FALSE},
      {"SeSecurityPrivilege unknown", Gate::kLookupRefused, "SeSecurityPrivilege", FALSE},
  };
  for (const Case& c : kCases) {
    ShellDouble shell({{dir_->At("a")}, {"C:\\"}, {dir_->At("b")}});
    USED_PROCESS processes;
    PATH_NODE folders;
    // The non-zero fill makes the zero and null checks below prove that the run itself wrote the
    // heads.
    std::memset(&processes, 0x5A, sizeof processes);
    std::memset(&folders, 0x5A, sizeof folders);
    ResourceLedger ledger;
    {
      // The inner block takes the patches out before FreeAllocBuff is called.
      GateScript gate(c.gate, c.privilege);
      EXPECT_EQ(Corvane().DetectFileUsed("M:\\", &processes, &folders), c.result) << c.name;
    }
    // The caller's head holds a, the first allocated node b, and the second is the empty node that
    // ends the list: three nodes, less the head, give the two blocks counted below.
    EXPECT_EQ(FolderPaths(folders), Paths({dir_->At("a"), dir_->At("b"), ""})) << c.name;
    EXPECT_EQ(processes.dwProcessId, 0u) << c.name;
    EXPECT_EQ(processes.pNext, nullptr) << c.name;
    EXPECT_EQ(processes.pFileList, nullptr) << c.name;
    EXPECT_EQ(ledger.heldCrtBlocks(), 2u) << c.name << ": the two allocated nodes\n"
                                          << ledger.Describe();
    EXPECT_EQ(ledger.openHandles(), 0u) << c.name << "\n" << ledger.Describe();

    EXPECT_EQ(Corvane().FreeAllocBuff(&processes, &folders), TRUE) << c.name;
    EXPECT_EQ(folders.szPath, dir_->At("a")) << c.name << ": the head keeps its path";
    EXPECT_EQ(folders.pNext, nullptr) << c.name;
    EXPECT_TRUE(ledger.balanced()) << c.name << "\n" << ledger.Describe();
    EXPECT_EQ(shell.outstanding(), 0) << c.name << "\n" << shell.Describe();
    EXPECT_EQ(shell.listsNotFreed(), 0u) << c.name;
  }
}

// A run with no folder on the drive leaves the head as the one empty node;
// FreeAllocBuff then has nothing to free.
TEST_F(FolderListFree, NoFolderOnTheDriveLeavesOnlyTheEmptyHead) {
  ShellDouble shell({{"C:\\"}, {""}});
  ResourceLedger ledger;
  {
    DetectRun run("M:\\");
    EXPECT_EQ(run.result(), TRUE);
    const PATH_NODE zero = {};
    EXPECT_EQ(std::memcmp(&run.folderHead(), &zero, sizeof zero), 0) << "the head is all zero";
    EXPECT_EQ(ledger.heldCrtBlocks(), 0u) << ledger.Describe();
    EXPECT_EQ(run.Free(), TRUE);
  }
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
}

}  // namespace
}  // namespace corvane_test
