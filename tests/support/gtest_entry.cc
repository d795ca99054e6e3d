// The entry point of every test executable: GoogleTest's, with the support
// pieces' set-up failures reported as failures of the current test.
#include <string>

#include "gtest/gtest.h"
#include "tests/support/import_patch.h"

int main(int argc, char** argv) {
  corvane_test::SetSupportFailureHandler([](const std::string& what) { ADD_FAILURE() << what; });
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
