#include "bench/name_hang.h"

#include <algorithm>
#include <vector>

#include "base/nt_api.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"

namespace corvane_bench {
namespace {

using QueryObjectFn = corvane::NtQueryObjectFn;
using CountedName = corvane::NtUnicodeString;
using corvane::kObjectNameInformation;

// Set by the owner between runs, read by the DLL's workers.
volatile LONG g_hang = 0;
volatile LONG g_hung = 0;
const std::wstring* g_marker = nullptr;
// Set while no query is to hang: a worker given up in a hung query (the DLL
// ends none that waits outside a system-call stub) returns once it is set.
HANDLE g_release = nullptr;

QueryObjectFn RealQueryObject() {
  static const auto kReal = corvane::NtProc<QueryObjectFn>("NtQueryObject");
  return kReal;
}

// Whether the counted name holds the marker. Allocates nothing: the thread
// may be ended right after.
bool Contains(const WCHAR* name, size_t length) {
  const size_t m = g_marker->size();
  for (size_t i = 0; i + m <= length; ++i) {
    if (std::equal(g_marker->begin(), g_marker->end(), name + i)) return true;
  }
  return false;
}

LONG NTAPI MaybeHungQueryObject(HANDLE handle, ULONG cls, PVOID info, ULONG length,
                                PULONG returned) {
  const LONG status = RealQueryObject()(handle, cls, info, length, returned);
  if (g_hang && status >= 0 && cls == kObjectNameInformation && info != nullptr &&
      length >= sizeof(CountedName)) {
    const CountedName* name = static_cast<const CountedName*>(info);
    if (name->buffer != nullptr && Contains(name->buffer, name->length / sizeof(WCHAR))) {
      InterlockedIncrement(&g_hung);
      WaitForSingleObject(g_release, INFINITE);
    }
  }
  return status;
}

}  // namespace

struct NameHang::Scripts {
  std::wstring marker;
  corvane_test::ProcAddressScript procAddress;
  std::vector<std::unique_ptr<corvane_test::ImportPatch>> imports;
};

NameHang::NameHang(HMODULE corvane, const std::wstring& marker) : scripts_(new Scripts) {
  scripts_->marker = marker;
  g_marker = &scripts_->marker;
  if (g_release == nullptr) g_release = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  RealQueryObject();  // looked up here, not first on a worker that may be ended
  void* fake = reinterpret_cast<void*>(&MaybeHungQueryObject);
  for (const char* name : {"NtQueryObject", "ZwQueryObject"}) {
    scripts_->procAddress.Replace(name, fake);
    scripts_->imports.emplace_back(
        new corvane_test::ImportPatch(corvane, "ntdll.dll", name, fake, false));
  }
}

NameHang::~NameHang() {
  Hang(false);
  // Patches go in the reverse order of their making.
  while (!scripts_->imports.empty()) scripts_->imports.pop_back();
}

void NameHang::Hang(bool hang) {
  if (hang) ResetEvent(g_release);
  InterlockedExchange(&g_hang, hang ? 1 : 0);
  if (!hang) SetEvent(g_release);
}

long NameHang::hung() const { return g_hung; }

}  // namespace corvane_bench
