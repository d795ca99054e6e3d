/*
 * Times batches of handle requests against one process and turns the median times into costs per
 * handle, two-thread speedups and floors. MeasureRequestCosts duplicates the handles, checks with
 * an untimed pass that they all answer, then has TimePass run the loops in every round. TimePass
 * runs RunPass on the caller, alone or beside a thread held back by an event until the clock has
 * started. The cost of a name or kind query is a difference between two loops' medians, so those
 * loops must differ by that one request.
 */
#include "bench/request_costs.h"

#include <algorithm>

#include "base/nt_api.h"
#include "bench/timing.h"

namespace corvane_bench {
namespace {

enum class Loop { kDupClose, kDupNameClose, kDupKindClose, kName };

// Borrows its handle and both arrays; whoever builds a Pass keeps them alive until RunPass
// returns.
struct Pass {
  Loop loop;
  HANDLE process;
  const HandleEntry* entries;
  size_t count;
  const HANDLE* held;  // kName: duplicates held for the pass
};

// Looked up on the first call, the null check in MeasureRequestCosts, so no timed pass pays for
// the look-up or meets a null.
corvane::NtQueryObjectFn QueryObject() {
  static const auto fn = corvane::NtProc<corvane::NtQueryObjectFn>("NtQueryObject");
  return fn;
}

// The pass's requests; the number of handles that answered them all.
size_t RunPass(const Pass& pass) {
  // ULONG_PTR elements keep the string header aligned, and 64 KiB after it hold the longest name a
  // 16-bit length allows. Each pass has its own block, so two threads never write to the same one.
  std::vector<ULONG_PTR> block((sizeof(corvane::NtUnicodeString) + 0x10000) / sizeof(ULONG_PTR));
  const ULONG blockBytes = static_cast<ULONG>(block.size() * sizeof(ULONG_PTR));
  size_t answered = 0;
  for (size_t i = 0; i < pass.count; ++i) {
    HANDLE handle = pass.loop == Loop::kName ? pass.held[i] : nullptr;
    if (pass.loop != Loop::kName &&
        !DuplicateHandle(pass.process,
                         reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(pass.entries[i].handle)),
                         GetCurrentProcess(), &handle, 0, FALSE, 0)) {
      continue;
    }
    LONG status = 0;
    ULONG returned = 0;
    if (pass.loop == Loop::kDupNameClose || pass.loop == Loop::kName) {
      status = QueryObject()(handle, corvane::kObjectNameInformation, block.data(), blockBytes,
                             &returned);
    } else if (pass.loop == Loop::kDupKindClose) {
      corvane::NtIoStatusBlock io = {};
      BYTE standard[24] = {};
      status = RealQueryInformationFile()(handle, &io, standard, sizeof standard,
                                          corvane::kFileStandardInformation);
    }
    // The handles of a kName pass belong to MeasureRequestCosts and serve later passes, so they
    // stay open here.
    if (pass.loop != Loop::kName) CloseHandle(handle);
    // kDupClose leaves status at 0, so there a successful duplicate alone counts as an answer.
    if (status >= 0) ++answered;
  }
  return answered;
}

struct PassThread {
  Pass pass;
  HANDLE go;        // set once the timing has begun
  HANDLE finished;  // set by the thread once its pass is over
};

DWORD WINAPI RunPassThread(void* context) {
  const PassThread* thread = static_cast<const PassThread*>(context);
  WaitForSingleObject(thread->go, INFINITE);
  RunPass(thread->pass);
  SetEvent(thread->finished);
  return 0;
}

// Milliseconds for the pass over all handles, on one thread or split over
// two (the second half on a thread started before the timing begins and
// left after it ends, so that neither is timed). 0 when no second thread
// starts.
double TimePass(Loop loop, HANDLE process, const std::vector<HandleEntry>& entries,
                const std::vector<HANDLE>& held, bool twoThreads) {
  // With an odd count the second thread takes the extra handle: 5 entries split into 2 and 3.
  const size_t half = twoThreads ? entries.size() / 2 : entries.size();
  const Pass first = {loop, process, entries.data(), half, held.data()};
  if (!twoThreads) {
    const double t0 = NowMs();
    RunPass(first);
    return NowMs() - t0;
  }
  PassThread second = {
      {loop, process, entries.data() + half, entries.size() - half, held.data() + half},
      CreateEventW(nullptr, TRUE, FALSE, nullptr),
      CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = second.go == nullptr || second.finished == nullptr
                      ? nullptr
                      : CreateThread(nullptr, 0, &RunPassThread, &second, 0, nullptr);
  double ms = 0;
  if (thread != nullptr) {
    const double t0 = NowMs();
    SetEvent(second.go);
    RunPass(first);
    WaitForSingleObject(second.finished, INFINITE);
    ms = NowMs() - t0;
    // `second` lives on this stack frame and its events are closed below, so the thread must have
    // ended first.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (second.go != nullptr) CloseHandle(second.go);
  if (second.finished != nullptr) CloseHandle(second.finished);
  return ms;
}

// Milliseconds for one SystemProcessInformation list into a buffer kept
// across the calls; 0 when the service refuses it.
double TimeProcessList() {
  const QuerySystemInformationFn query = RealQuerySystemInformation();
  constexpr ULONG kSystemProcessInformation = 5;
  // A list larger than this buffer is refused, which gives 0 rather than a retry.
  static std::vector<ULONG_PTR> buffer(256 * 1024 / sizeof(ULONG_PTR));
  if (query == nullptr) return 0;
  ULONG returned = 0;
  const double t0 = NowMs();
  const LONG status = query(kSystemProcessInformation, buffer.data(),
                            static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)), &returned);
  return status >= 0 ? NowMs() - t0 : 0;
}

}  // namespace

bool MeasureRequestCosts(DWORD pid, const std::vector<HandleEntry>& entries, int rounds,
                         RequestCosts* costs) {
  *costs = RequestCosts();
  if (entries.empty() || QueryObject() == nullptr || RealQueryInformationFile() == nullptr)
    return false;
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (process == nullptr) return false;
  std::vector<HANDLE> held;
  // `held` must match `entries` index by index, because TimePass splits both at the same place. A
  // failed duplicate leaves it shorter, and the size check below then rejects the whole set.
  for (const HandleEntry& e : entries) {
    HANDLE h = nullptr;
    if (DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(e.handle)),
                        GetCurrentProcess(), &h, 0, FALSE, 0)) {
      held.push_back(h);
    }
  }
  // One handle that fails to answer is enough to give up: a pass that skips handles would make the
  // per-handle division too low.
  Pass check = {Loop::kDupKindClose, process, entries.data(), entries.size(), nullptr};
  const bool usable = held.size() == entries.size() && RunPass(check) == entries.size();
  if (usable) {
    std::vector<double> samples[8];
    for (int r = 0; r < rounds; ++r) {
      samples[7].push_back(TimeProcessList());
      samples[0].push_back(TimePass(Loop::kDupClose, process, entries, held, false));
      samples[1].push_back(TimePass(Loop::kDupNameClose, process, entries, held, false));
      samples[2].push_back(TimePass(Loop::kDupKindClose, process, entries, held, false));
      samples[3].push_back(TimePass(Loop::kDupClose, process, entries, held, true));
      samples[4].push_back(TimePass(Loop::kDupKindClose, process, entries, held, true));
      samples[5].push_back(TimePass(Loop::kName, process, entries, held, false));
      samples[6].push_back(TimePass(Loop::kName, process, entries, held, true));
    }
    double ms[8];
    for (int i = 0; i < 8; ++i) ms[i] = Summarize(samples[i]).medianMs;
    costs->processListMs = ms[7];
    // Milliseconds per pass to microseconds per handle: with 500 handles the factor is 2, so a 20
    // ms pass means 40 us each.
    const double perHandle = 1000.0 / static_cast<double>(entries.size());
    costs->handles = entries.size();
    costs->dupCloseUs = ms[0] * perHandle;
    // Noise can make the longer loop's median the smaller one; the cost is then 0, not negative.
    costs->nameUs = std::max(0.0, ms[1] - ms[0]) * perHandle;
    costs->kindUs = std::max(0.0, ms[2] - ms[0]) * perHandle;
    auto speedup = [](double one, double two) { return two > 0 ? one / two : 0.0; };
    costs->dupCloseSpeedup = speedup(ms[0], ms[3]);
    costs->kindSpeedup = speedup(ms[2], ms[4]);
    costs->nameSpeedup = speedup(ms[5], ms[6]);
    const double single = costs->dupCloseUs + costs->nameUs;
    // Example with 40 us for duplicate and close, 20 for the name and 15 for the kind: single is
    // 60, total 75. If names do not overlap, the floor is 75/60 = 1.25. If they do, it is 37.5/60
    // = 0.625, or 55/60 = 0.917 when the other requests are locked. A speedup of 0, from a pass
    // that could not start its thread, counts as no overlap.
    auto floorWith = [&](double kindUs) {
      const double total = single + kindUs;
      if (costs->nameSpeedup < 1.2) return total / single;
      const bool locked = costs->dupCloseSpeedup < 1.2 && (kindUs == 0 || costs->kindSpeedup < 1.2);
      return std::max(total / 2, locked ? costs->dupCloseUs + kindUs : 0.0) / single;
    };
    costs->floor = floorWith(costs->kindUs);
    costs->elsewhereFloor = floorWith(0);
  }
  for (HANDLE h : held) CloseHandle(h);
  CloseHandle(process);
  // A positive dupCloseUs also means that the divisor of both floors was not zero.
  return usable && costs->dupCloseUs > 0;
}

}  // namespace corvane_bench
