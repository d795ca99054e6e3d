// One DetectFileUsed run of the shipping DLL, read back into plain values.
//
// The heads are filled with a sentinel before the run; the lists are read
// with bounded walks and their shape checked; FreeAllocBuff frees them when
// the DetectRun goes, so a failed ASSERT never leaks them.
#ifndef CORVANE_TESTS_SUPPORT_DETECT_RUN_H_
#define CORVANE_TESTS_SUPPORT_DETECT_RUN_H_

#include <windows.h>

#include <string>
#include <vector>

#include "include/corvane.h"

namespace corvane_test {

// Two result lists read back with bounded walks, from heads of any origin.
struct ListsRead {
  struct Process {
    DWORD pid;
    std::string image;
    std::vector<std::string> files;  // in list order
  };
  std::vector<Process> processes;    // in list order; empty for an empty head
  std::vector<std::string> folders;  // every node's path, the empty end node included
  // Faults in the lists' shape: an empty record after the head, a process
  // twice, a text without terminator, a list that does not end, a folder
  // list without its empty end node. Empty when there are none.
  std::string faults;
  // Processes without files (a run stopped by a failed allocation may leave
  // its last record so).
  std::vector<DWORD> withoutFiles;
};
ListsRead ReadLists(const USED_PROCESS& processHead, const PATH_NODE& folderHead);

class DetectRun {
 public:
  using Process = ListsRead::Process;

  // Runs DetectFileUsed(path) on the calling thread.
  explicit DetectRun(const char* path);
  DetectRun(const DetectRun&) = delete;
  DetectRun& operator=(const DetectRun&) = delete;
  ~DetectRun();

  BOOL result() const { return result_; }
  DWORD error() const { return error_; }  // GetLastError() right after the run
  // The process list in list order; empty when the head holds no process.
  const std::vector<Process>& processes() const { return read_.processes; }
  const Process* Find(DWORD pid) const;
  // The folder list from its head on, one path per node, the final empty node
  // included.
  const std::vector<std::string>& Folders() const { return read_.folders; }
  // Faults in the lists' shape (see ListsRead), a process without files
  // included; empty when there are none.
  const std::string& faults() const { return read_.faults; }
  // "pid 'image' [path | path]; ..." ("(empty)" without processes).
  std::string Describe() const;

  // FreeAllocBuff now (the destructor then does nothing); its result.
  BOOL Free();
  const USED_PROCESS& processHead() const { return processHead_; }
  const PATH_NODE& folderHead() const { return folderHead_; }

 private:
  USED_PROCESS processHead_;
  PATH_NODE folderHead_;
  BOOL result_ = FALSE;
  DWORD error_ = 0;
  bool freed_ = false;
  ListsRead read_;
};

// The process list from `head` on as DetectRun::Describe shows it (bounded).
std::string DescribeProcesses(const USED_PROCESS& head);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_DETECT_RUN_H_
