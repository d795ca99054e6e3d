// One ReleaseFileUsersW call: a survey, the steps in the order of their bits
// with a wait after each, and the record of every action.
#ifndef CORVANE_RELEASE_RELEASE_RUN_H_
#define CORVANE_RELEASE_RELEASE_RUN_H_

#include <windows.h>

#include "include/corvane.h"

namespace corvane {
namespace release {

// The contract of ReleaseFileUsersW (include/corvane.h); `*result` is null on
// entry.
HRESULT ReleaseFileUsers(LPCWSTR path, const CORVANE_RELEASE_OPTIONS* options,
                         CORVANE_RELEASE_RESULT** result);

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_RELEASE_RUN_H_
