// One SystemProcessInformation snapshot per run: who every process is (start
// time, parent, session) without opening any of them, so that it covers the
// processes that cannot be opened too.
#ifndef CORVANE_SURVEY_PROCESS_SNAPSHOT_H_
#define CORVANE_SURVEY_PROCESS_SNAPSHOT_H_

#include <windows.h>

#include <cstddef>

namespace corvane {
namespace survey {

struct ProcessEntry {
  DWORD pid = 0;
  DWORD parent = 0;  // InheritedFromUniqueProcessId: the creator, which may have ended
  DWORD session = 0;
  FILETIME start = {0, 0};      // CreateTime (UTC); zero for the idle and system processes
  bool serviceManager = false;  // its image is named services.exe (ImageName)
};

class ProcessSnapshot {
 public:
  ProcessSnapshot() = default;
  ProcessSnapshot(const ProcessSnapshot&) = delete;
  ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;
  ~ProcessSnapshot();

  // Reads NtQuerySystemInformation(SystemProcessInformation) once. False when
  // memory ran out; a system that refuses the class leaves the snapshot
  // empty (available() false), which is no error.
  bool Take();

  bool available() const { return available_; }
  // The system time just before the snapshot was asked for.
  const FILETIME& takenAt() const { return takenAt_; }
  // The entry of `pid`, or null when the snapshot does not list it.
  const ProcessEntry* Find(DWORD pid) const;
  // The entries, sorted by pid.
  std::size_t count() const { return count_; }
  const ProcessEntry& at(std::size_t i) const { return entries_[i]; }

  // Fills the entries from a SystemProcessInformation answer of this width
  // (`bytes` of it). False when memory ran out. For tests, in-process.
  bool Parse(const BYTE* data, std::size_t bytes);

 private:
  ProcessEntry* entries_ = nullptr;  // sorted by pid
  std::size_t count_ = 0;
  bool available_ = false;
  FILETIME takenAt_ = {0, 0};
};

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_PROCESS_SNAPSHOT_H_
