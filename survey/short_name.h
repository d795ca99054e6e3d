// Short (8.3) names in the names of open files.
//
// A file opened through a short name (GetTempPathW often gives
// C:\Users\JOHNSM~1\...) may be named that way by its handle, while the
// scope's final name is long. Such a name is compared in its long form,
// which the file system gives of the handle (FileNormalizedNameInformation).
// Only names that may hold a short name are asked: a component of 8.3 shape
// whose base ends in `~` and digits. Office's lock files (~$a.docx) and
// other names with a tilde are not of that shape.
#ifndef CORVANE_SURVEY_SHORT_NAME_H_
#define CORVANE_SURVEY_SHORT_NAME_H_

#include <cstddef>

namespace corvane {
namespace survey {

// Whether some backslash-separated component of `path` (`length` units; a
// last component's stream suffix, from its colon, left out) has the shape
// of a generated short name: a base of at most eight units ending in `~`
// and one or more digits, then at most one dot and an extension of one to
// three units, none of them a space or one of + , ; = [ ].
bool HasShortNameComponent(const wchar_t* path, std::size_t length);

// The units of `name` that name the volume of `finalName` (an NT name such
// as \Device\HarddiskVolume3\Users\johnsmith): its device component, when
// `name` begins with it and a backslash follows (compared without regard to
// case). 0 when `name` is not on that volume or `finalName` has no device.
std::size_t ScopeVolumePrefix(const wchar_t* name, std::size_t length, const wchar_t* finalName,
                              std::size_t finalLength);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_SHORT_NAME_H_
