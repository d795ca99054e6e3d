// Test folders on the drives that the test prefix maps to folders of the
// build tree (M: and N:; on Windows, map them with subst). A test that needs
// a drive that is not there skips.
#ifndef CORVANE_TESTS_SUPPORT_SCRATCH_DIR_H_
#define CORVANE_TESTS_SUPPORT_SCRATCH_DIR_H_

#include <string>

namespace corvane_test {

// True when `drive` (a letter) names a fixed drive of this system.
bool DriveMapped(char drive);

// The NT device that the drive letter `drive` names (QueryDosDeviceW), as
// handle names begin with it; empty when the letter names none.
std::wstring DriveDevice(wchar_t drive);

// Removes the folder `dir` (X:\...) with all it holds, names of any length
// and in any script included.
void RemoveTree(const std::wstring& dir);

// A fresh folder `name` in the root of `drive`, removed with all it holds
// (RemoveTree) when the object goes.
class ScratchDir {
 public:
  ScratchDir(char drive, const std::string& name);
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }
  // path() + "\\" + relative
  std::string At(const std::string& relative) const;
  // Creates (or truncates) a file at `relative` and returns its full path.
  std::string MakeFile(const std::string& relative) const;

 private:
  std::wstring Wide() const;

  std::string path_;
};

// Skips the current test when a drive is missing.
#define CORVANE_REQUIRE_DRIVE(letter)                                                         \
  do {                                                                                        \
    if (!::corvane_test::DriveMapped(letter)) GTEST_SKIP() << "no drive " << (letter) << ":"; \
  } while (0)

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_SCRATCH_DIR_H_
