// The FileDescription of an image's version resource, read from the file
// with plain reads (no loader, no mapping: a file that shrinks or a network
// that fails gives a read error, never a fault), on a watched worker.
#ifndef CORVANE_SURVEY_VERSION_RESOURCE_H_
#define CORVANE_SURVEY_VERSION_RESOURCE_H_

#include <windows.h>

#include "survey/worker.h"

namespace corvane {
namespace survey {

constexpr ULONG kVersionPathUnits = 32768;
constexpr ULONG kVersionDataBytes = 64 * 1024;
constexpr ULONG kDescriptionUnits = 260;

// The job area of ReadFileDescription. The caller fills path and language;
// the job answers description (empty when there is none). file is the
// image's handle while the job has it open: after a forced end the caller
// closes it.
struct VersionJob {
  wchar_t path[kVersionPathUnits];
  LANGID language;  // the user's UI language: its string table is preferred
  volatile HANDLE file;
  wchar_t description[kDescriptionUnits];
  WORD subsystem;  // of the optional header (IMAGE_SUBSYSTEM_*); 0 when unread
  alignas(8) BYTE data[kVersionDataBytes];
};

// The worker's routine over a VersionJob: opens the image (critical-error
// boxes off for the thread), reads its headers and version resource.
void ReadFileDescription(WorkerGate* gate, void* area);

// Finds the FileDescription in a VS_VERSIONINFO block (`bytes` of it),
// preferring the string table of `language`, then US English, then the
// first; copies at most kDescriptionUnits - 1 units of it, trimmed, into
// `description`. False when there is none. Pure: for tests, in-process.
bool FindFileDescription(const BYTE* data, ULONG bytes, LANGID language, wchar_t* description);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_VERSION_RESOURCE_H_
