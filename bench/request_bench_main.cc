// request_bench.exe OUT.json TRACE [--quick]
//
// Wineserver requests of a scan, counted from the server's own trace: the
// prefix's server runs with a debug level (`wineserver -d1`), which writes
// one line per request, and TRACE is that output (scripts/bench sets it up).
// Every timed wall clock depends on where the server runs; these counts do
// not.
//
// A helper holds N files open on M: (N = 0, 20 and 200). Each measured call is
// bracketed by two markers, opens of events that do not exist, whose names
// the trace shows; the requests between them are counted, whichever process
// made them (the mount manager in winedevice.exe and the APCs that a memory
// walk runs in the walked process are costs of the call too). Measured: the
// single-call floor (c), DetectFileUsedExW handles only, and
// DetectFileUsedExW with the lockers (no folder windows either way), three
// times each, the fewest requests kept (other processes only add).
// Requests per examined file handle come from N = 20 and 200, which both
// have the helper using the scope, so that what a run asks once per process
// that uses it (its details: image, version, services) is not spread over
// the handles; the fixed requests of a call are the rest at N = 0, and what
// one using process adds is the rest at N = 20 over that. Writes them under
// "scan" in OUT.json.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/corvane_dll.h"
#include "bench/holder.h"
#include "bench/reference_scan.h"
#include "bench/system_snapshot.h"

namespace corvane_bench {
namespace {

constexpr DWORD kHandlesOnly = CORVANE_FLAG_HANDLES_ONLY | CORVANE_FLAG_NO_FOLDERS;
constexpr const char* kMarker = "corvane-requests-";

// One request to the server whose line names `what`.
void Mark(const std::string& what) {
  const std::string name = std::string(kMarker) + what;
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
  if (event != nullptr) CloseHandle(event);
}

enum Call { kSingleCall, kEx, kExLockers, kCalls };
const char* const kCallNames[kCalls] = {"single_call", "ex", "ex_lockers"};

struct Sample {
  std::string label;
  Call call;
  unsigned n;
  size_t fileHandles;
};

// Runs one call between its markers; the file handles it examined.
size_t Measured(Call call, const std::string& label, UCHAR fileType) {
  Mark("begin-" + label);
  size_t examined = 0;
  if (call == kSingleCall) {
    examined = SingleCallScan('M', fileType, 0).examined;
  } else {
    const ExRun run = TimeEx(L"M:\\", call == kEx ? kHandlesOnly : CORVANE_FLAG_NO_FOLDERS, 0);
    examined = run.hr == S_OK ? run.fileHandles : 0;
  }
  Mark("end-" + label);
  return examined;
}

// Requests per label: the request lines between its begin and end markers.
// A request line is "XXXX: name( ... )"; its reply "XXXX: name() = ...".
std::map<std::string, long> CountRequests(const std::string& trace) {
  std::map<std::string, long> counts;
  FILE* in = std::fopen(trace.c_str(), "rb");
  if (in == nullptr) return counts;
  std::string open;  // the label being counted
  long count = 0;
  std::vector<char> line(1 << 20);
  while (std::fgets(line.data(), static_cast<int>(line.size()), in) != nullptr) {
    const char* text = line.data();
    const char* marker = std::strstr(text, kMarker);
    if (marker != nullptr) {
      std::string rest(marker + std::strlen(kMarker));
      rest = rest.substr(0, rest.find_first_of("\"\\ \r\n"));
      if (rest.compare(0, 6, "begin-") == 0) {
        open = rest.substr(6);
        count = 0;
      } else if (rest.compare(0, 4, "end-") == 0 && rest.substr(4) == open) {
        counts[open] = count;
        open.clear();
      }
      continue;
    }
    if (open.empty()) continue;
    // "XXXX: " then a request name and "( ".
    size_t i = 0;
    while (i < 8 && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == 0 || text[i] != ':' || text[i + 1] != ' ') continue;
    const char* name = text + i + 2;
    size_t k = 0;
    while (std::islower(static_cast<unsigned char>(name[k])) ||
           std::isdigit(static_cast<unsigned char>(name[k])) || name[k] == '_') {
      ++k;
    }
    if (k > 0 && name[k] == '(' && name[k + 1] == ' ') ++count;
  }
  std::fclose(in);
  return counts;
}

}  // namespace
}  // namespace corvane_bench

int main(int argc, char** argv) {
  using namespace corvane_bench;
  if (argc < 3) {
    std::fprintf(stderr, "usage: request_bench OUT.json TRACE [--quick]\n");
    return 2;
  }
  const bool quick = argc > 3 && std::strcmp(argv[3], "--quick") == 0;
  const UCHAR fileType = FileObjectType();
  if (fileType == 0 || GetDriveTypeA("M:\\") != DRIVE_FIXED) {
    std::fprintf(stderr, "request_bench: no drive M: or no file type number\n");
    return 1;
  }
  // The first run of a process pays for loading what the run uses.
  Mark("warm");
  SingleCallScan('M', fileType, 0);
  TimeEx(L"M:\\", kHandlesOnly, 0);
  TimeEx(L"M:\\", CORVANE_FLAG_NO_FOLDERS, 0);

  const unsigned kFew = 20, kHeld = 200;
  const int reps = quick ? 2 : 3;
  std::vector<Sample> samples;
  for (unsigned n : {0u, kFew, kHeld}) {
    std::unique_ptr<Holder> holder;
    if (n > 0) {
      holder.reset(
          new Holder("M:\\corvane-bench-requests-" + std::to_string(GetCurrentProcessId()), n));
      if (!holder->ready()) {
        std::fprintf(stderr, "request_bench: the helper could not hold %u files\n", n);
        return 1;
      }
    }
    for (int r = 0; r < reps; ++r) {
      for (int c = 0; c < kCalls; ++c) {
        const Call call = static_cast<Call>(c);
        if (call == kExLockers && n > 0) continue;  // the lockers do not depend on N
        const std::string label =
            std::string(kCallNames[c]) + "-" + std::to_string(n) + "-" + std::to_string(r);
        samples.push_back({label, call, n, Measured(call, label, fileType)});
      }
    }
  }
  Mark("done");

  const std::map<std::string, long> counts = CountRequests(argv[2]);
  // The fewest requests of each call and N, with its file handles.
  struct Least {
    long requests = -1;
    size_t fileHandles = 0;
  };
  std::map<std::pair<int, unsigned>, Least> least;
  for (const Sample& s : samples) {
    const auto found = counts.find(s.label);
    if (found == counts.end()) continue;
    Least& l = least[{s.call, s.n}];
    if (l.requests < 0 || found->second < l.requests) {
      l.requests = found->second;
      l.fileHandles = s.fileHandles;
    }
  }
  auto at = [&](Call call, unsigned n) {
    const auto found = least.find({call, n});
    return found == least.end() ? Least() : found->second;
  };
  double perHandle[kCalls] = {-1, -1, -1};
  long fixed[kCalls] = {-1, -1, -1};
  long perUser[kCalls] = {-1, -1, -1};
  for (Call call : {kSingleCall, kEx}) {
    const Least none = at(call, 0), few = at(call, kFew), held = at(call, kHeld);
    if (none.requests < 0 || few.requests < 0 || held.requests < 0 ||
        held.fileHandles <= few.fileHandles) {
      continue;
    }
    perHandle[call] = static_cast<double>(held.requests - few.requests) /
                      static_cast<double>(held.fileHandles - few.fileHandles);
    fixed[call] = none.requests - static_cast<long>(perHandle[call] * none.fileHandles + 0.5);
    perUser[call] =
        few.requests - static_cast<long>(perHandle[call] * few.fileHandles + 0.5) - fixed[call];
  }
  const Least lockers = at(kExLockers, 0);
  if (lockers.requests >= 0 && perHandle[kEx] >= 0) {
    fixed[kExLockers] =
        lockers.requests - static_cast<long>(perHandle[kEx] * lockers.fileHandles + 0.5);
  }

  std::printf(
      "Wineserver requests (from the server's trace; fewest of %d runs):\n"
      "%12s | %9s %9s | %9s %9s | %9s %9s | %12s %9s %9s\n",
      reps, "", "N=0", "handles", "N=20", "handles", "N=200", "handles", "per handle", "fixed",
      "per user");
  for (int c = 0; c < kCalls; ++c) {
    const Call call = static_cast<Call>(c);
    const Least none = at(call, 0), few = at(call, kFew), held = at(call, kHeld);
    std::printf("%12s | %9ld %9zu | %9ld %9zu | %9ld %9zu | %12.2f %9ld %9ld\n", kCallNames[c],
                none.requests, none.fileHandles, few.requests, few.fileHandles, held.requests,
                held.fileHandles, c == kExLockers ? perHandle[kEx] : perHandle[c], fixed[c],
                perUser[c]);
  }

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "request_bench: cannot write %s\n", argv[1]);
    return 1;
  }
  auto number = [](double v, int digits) {
    char text[32];
    if (v < 0) return std::string("null");
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return std::string(text);
  };
  std::fprintf(out,
               "{\"scan\": {\"requests_per_handle\": {\"ex\": %s, \"single_call\": %s}, "
               "\"fixed_requests\": {\"ex\": %s, \"ex_lockers\": %s, \"single_call\": %s},\n"
               "  \"requests\": {\"source\": \"wineserver -d1 trace\", \"held\": [%u, %u], "
               "\"runs\": %d, \"per_using_process\": {\"ex\": %s, \"single_call\": %s}, "
               "\"fewest\": {",
               number(perHandle[kEx], 3).c_str(), number(perHandle[kSingleCall], 3).c_str(),
               number(fixed[kEx], 0).c_str(), number(fixed[kExLockers], 0).c_str(),
               number(fixed[kSingleCall], 0).c_str(), kFew, kHeld, reps,
               number(perUser[kEx], 0).c_str(), number(perUser[kSingleCall], 0).c_str());
  bool first = true;
  for (int c = 0; c < kCalls; ++c) {
    for (unsigned n : {0u, kFew, kHeld}) {
      const Least l = at(static_cast<Call>(c), n);
      if (l.requests < 0) continue;
      std::fprintf(out, "%s\"%s_%u\": {\"requests\": %ld, \"file_handles\": %zu}",
                   first ? "" : ", ", kCallNames[c], n, l.requests, l.fileHandles);
      first = false;
    }
  }
  std::fprintf(out, "}}}}\n");
  std::fclose(out);
  return perHandle[kEx] >= 0 && perHandle[kSingleCall] >= 0 ? 0 : 1;
}
