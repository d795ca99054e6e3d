// The NTSTATUS values the library tells apart, under one name each. The
// native services are looked up at run time, so the SDK's ntstatus.h (which
// clashes with windows.h) is not included.
#ifndef CORVANE_BASE_NT_STATUS_H_
#define CORVANE_BASE_NT_STATUS_H_

#include <windows.h>

namespace corvane {

constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);  // a warning
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);
constexpr LONG kStatusNoMemory = static_cast<LONG>(0xC0000017);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);
constexpr LONG kStatusObjectTypeMismatch = static_cast<LONG>(0xC0000024);
constexpr LONG kStatusProcedureNotFound = static_cast<LONG>(0xC000007A);
constexpr LONG kStatusProcessIsTerminating = static_cast<LONG>(0xC000010A);

}  // namespace corvane

#endif  // CORVANE_BASE_NT_STATUS_H_
