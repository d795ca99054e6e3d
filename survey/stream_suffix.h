// Streams in file names: D:\f.txt:Zone.Identifier, D:\dir:s, D:\f.txt::$DATA.
//
// A handle to a stream of a file or folder keeps that file or folder from
// being deleted or moved, so a stream is "at" its file or folder. A name's
// stream part begins at the first colon of its last component (a drive
// letter's colon is not in a component). The default data stream of a file
// (f.txt::$DATA) and the index of a folder (dir:$I30:$INDEX_ALLOCATION,
// dir::$INDEX_ALLOCATION, dir:$I30) name the file or folder itself.
#ifndef CORVANE_SURVEY_STREAM_SUFFIX_H_
#define CORVANE_SURVEY_STREAM_SUFFIX_H_

#include <cstddef>

namespace corvane {
namespace survey {

// The length of `name` (`length` units, from a backslash-separated path)
// without the suffix that names its default stream or index; `length` when
// it has none. A named stream's suffix is kept.
std::size_t WithoutDefaultStream(const wchar_t* name, std::size_t length);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_STREAM_SUFFIX_H_
