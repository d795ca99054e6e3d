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

#include "detect/corvane.h"

namespace corvane_test {

class DetectRun {
 public:
  struct Process {
    DWORD pid;
    std::string image;
    std::vector<std::string> files;  // in list order
  };

  // Runs DetectFileUsed(path) on the calling thread.
  explicit DetectRun(const char* path);
  DetectRun(const DetectRun&) = delete;
  DetectRun& operator=(const DetectRun&) = delete;
  ~DetectRun();

  BOOL result() const { return result_; }
  DWORD error() const { return error_; }  // GetLastError() right after the run
  // The process list in list order; empty when the head holds no process.
  const std::vector<Process>& processes() const { return processes_; }
  const Process* Find(DWORD pid) const;
  // The folder list from its head on, one path per node, the final empty node
  // included.
  const std::vector<std::string>& Folders() const { return folders_; }
  // Faults in the lists' shape: an empty record after the head, a process
  // twice, a process without files, a text without terminator, a list that
  // does not end, a folder list without its empty end node. Empty when there
  // are none.
  const std::string& faults() const { return faults_; }
  // "pid 'image' [path | path]; ..." ("(empty)" without processes).
  std::string Describe() const;

  // FreeAllocBuff now (the destructor then does nothing); its result.
  BOOL Free();
  const USED_PROCESS& process_head() const { return process_head_; }
  const PATH_NODE& folder_head() const { return folder_head_; }

 private:
  USED_PROCESS process_head_;
  PATH_NODE folder_head_;
  BOOL result_ = FALSE;
  DWORD error_ = 0;
  bool freed_ = false;
  std::vector<Process> processes_;
  std::vector<std::string> folders_;
  std::string faults_;
};

// The process list from `head` on as DetectRun::Describe shows it (bounded).
std::string DescribeProcesses(const USED_PROCESS& head);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_DETECT_RUN_H_
