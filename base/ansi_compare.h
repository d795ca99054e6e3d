// Case-insensitive comparison of 8-bit strings in the system's ANSI code page.
#ifndef CORVANE_BASE_ANSI_COMPARE_H_
#define CORVANE_BASE_ANSI_COMPARE_H_

namespace corvane {

// True when the zero-terminated strings `a` and `b` are equal without regard
// to letter case, read as multibyte text of the ANSI code page (CP_ACP).
//
// With a single-byte code page only A-Z fold to a-z; every other byte must
// match exactly. With a double-byte code page a lead byte and the byte after
// it form one character: single-byte characters fold A-Z, and two double-byte
// characters are equal when their bytes are, or when the UTF-16 characters
// they decode to have the same lower-case form in the system's invariant
// case mapping (LCMapStringW). In code page 932 that folds the full-width
// Latin, Greek and Cyrillic letters; kana have no case, and a full-width
// letter never equals an ASCII one. A trail byte is never taken for a letter
// of its own (0x83 0x41 and 0x83 0x61 are two different katakana), and a
// pair that decodes to no character equals only the same two bytes.
bool AnsiEqualNoCase(const char* a, const char* b);

}  // namespace corvane

#endif  // CORVANE_BASE_ANSI_COMPARE_H_
