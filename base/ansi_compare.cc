/*
 * Walks both strings in step, in one of two loops chosen by the code page's widest character. The
 * double-byte loop moves one or two bytes at a time and goes through UTF-16 only for pairs whose
 * bytes differ.
 */
#include "base/ansi_compare.h"

#include <windows.h>

namespace corvane {
namespace {

unsigned char FoldAsciiLetter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Lower-cases one double-byte character of the ANSI code page as a UTF-16
// unit; 0 when the bytes form no character of the code page.
WCHAR LowerDoubleByte(const unsigned char* c) {
  WCHAR wide = 0;
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(c), 2, &wide,
                          1) != 1) {
    return 0;
  }
  WCHAR lower = 0;
  if (LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, &wide, 1, &lower, 1) != 1) return wide;
  return lower;
}

}  // namespace

bool AnsiEqualNoCase(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  CPINFO info = {};
  // When GetCPInfo fails, the single-byte loop is used.
  const bool doubleByte = GetCPInfo(CP_ACP, &info) && info.MaxCharSize > 1;
  if (!doubleByte) {
    for (;; ++p, ++q) {
      if (FoldAsciiLetter(*p) != FoldAsciiLetter(*q)) return false;
      if (*p == 0) return true;
    }
  }
  for (;;) {
    // A lead byte right before the terminator counts as a single byte, so the two-byte step below
    // cannot jump over the end.
    const bool pLead = p[0] != 0 && p[1] != 0 && IsDBCSLeadByteEx(CP_ACP, p[0]);
    const bool qLead = q[0] != 0 && q[1] != 0 && IsDBCSLeadByteEx(CP_ACP, q[0]);
    if (pLead != qLead) return false;
    if (!pLead) {
      if (FoldAsciiLetter(*p) != FoldAsciiLetter(*q)) return false;
      if (*p == 0) return true;
      ++p;
      ++q;
      continue;
    }
    if (p[0] != q[0] || p[1] != q[1]) {
      const WCHAR lp = LowerDoubleByte(p);
      // Two pairs that both fail to decode would give 0 on each side, so 0 must not count as a
      // match.
      if (lp == 0 || lp != LowerDoubleByte(q)) return false;
    }
    p += 2;
    q += 2;
  }
}

}  // namespace corvane
