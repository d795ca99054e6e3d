// The release room's arrays: plain values in the library's one growable
// array (base/array.h), and texts.
#ifndef CORVANE_RELEASE_POD_ARRAY_H_
#define CORVANE_RELEASE_POD_ARRAY_H_

#include <cstddef>

#include "base/array.h"
#include "base/wide_text.h"

namespace corvane {
namespace release {

// Plain values (no constructors, no destructors); Append copies.
template <typename T>
using PodArray = Array<T>;

// Texts, each appended as a copy.
class TextList {
 public:
  bool Append(const wchar_t* text, std::size_t length) { return AppendText(&items_, text, length); }
  bool Append(const wchar_t* text) { return AppendText(&items_, text); }
  std::size_t size() const { return items_.size(); }
  const WideString& at(std::size_t i) const { return items_[i]; }

 private:
  Array<WideString> items_;
};

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_POD_ARRAY_H_
