#include "process/process_identity.h"

namespace corvane {

// Placeholders until process identity lands.
bool QueryProcessImagePathW(HANDLE, WideString*) { return false; }
const wchar_t* ImageBaseNameW(const wchar_t* path) { return path; }
bool QueryProcessImagePathById(DWORD, WideString*) { return false; }
DWORD QueryProcessSession(DWORD) { return 0; }
bool IsProtectedProcess(DWORD) { return false; }

}  // namespace corvane
