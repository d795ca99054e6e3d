// How long a path the test platform lets a program open on a drive.
//
// Windows takes paths of up to 32,767 UTF-16 units in the \\?\ form. Wine
// opens X:\dir\file as the Unix path <prefix>/dosdevices/x:/dir/file, which
// Linux refuses once it passes PATH_MAX (4,096 bytes with its terminating
// null), however short the Windows form is: the limit shrinks as the
// checkout that holds the prefix gets deeper. It is the platform's limit,
// not the library's.
#ifndef CORVANE_TESTS_SUPPORT_PATH_LIMIT_H_
#define CORVANE_TESTS_SUPPORT_PATH_LIMIT_H_

#include <cstddef>

namespace corvane_test {

// The length, in UTF-16 units, of the longest full path "X:\..." of ASCII
// characters that can be opened on `drive` (a letter): under Wine from the
// Unix path of the drive's root (kernel32's wine_get_unix_file_name, which
// Windows does not have), otherwise 32,767 units less the \\?\ prefix and
// the terminating null. 0 when Wine cannot name the drive's root.
size_t LongestPathOn(char drive);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_PATH_LIMIT_H_
