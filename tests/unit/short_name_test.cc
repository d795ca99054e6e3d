// Which names of open files may carry a short (8.3) name, and which are on
// the scope's volume: the only names whose long form the survey asks.
#include <string>

#include "gtest/gtest.h"
#include "survey/short_name.h"

namespace corvane_test {
namespace {

using corvane::survey::HasShortNameComponent;
using corvane::survey::ScopeVolumePrefix;

TEST(ShortName, ShapeOfAComponent) {
  const struct {
    const wchar_t* path;
    bool shortShape;
  } cases[] = {
      {L"\\Users\\JOHNSM~1\\f.txt", true},
      {L"\\PROGRA~2", true},
      {L"\\dir\\DOCUME~1.DOC", true},
      {L"\\dir\\johnsm~1\\x", true},  // as an opener spelt it
      {L"\\dir\\AB12~10.TX", true},   // more digits, a short extension
      {L"\\dir\\~1", true},
      {L"\\dir\\f.txt:JOHNSM~1", false},  // a stream name is no component
      {L"\\dir\\JOHNSM~1:Zone.Identifier", true},
      {L"\\dir\\~$a.docx", false},  // Office's lock file
      {L"\\dir\\~$report.doc", false},
      {L"\\dir\\a~b.txt", false},        // no digit after the tilde
      {L"\\dir\\JOHNSM~1X", false},      // the digits end the base
      {L"\\dir\\LONGERNA~1", false},     // a base of nine
      {L"\\dir\\JOHNSM~1.docx", false},  // an extension of four
      {L"\\dir\\JOHN~1.a.b", false},     // two dots
      {L"\\dir\\JO N~1", false},         // a space
      {L"\\dir\\J+N~1", false},          // not in short names
      {L"\\dir\\JOHNSM~1.", false},      // an empty extension
      {L"\\dir\\1~", false},
      {L"\\dir\\~", false},
      {L"\\Users\\johnsmith\\f.txt", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    const std::wstring path = c.path;
    EXPECT_EQ(HasShortNameComponent(path.c_str(), path.size()), c.shortShape)
        << std::string(path.begin(), path.end());
  }
}

TEST(ShortName, OnTheScopesVolume) {
  const std::wstring final = L"\\Device\\HarddiskVolume3\\Users\\johnsmith";
  const struct {
    const wchar_t* name;
    size_t prefix;
  } cases[] = {
      {L"\\Device\\HarddiskVolume3\\Users\\JOHNSM~1\\f.txt", 23},
      {L"\\device\\harddiskvolume3\\x", 23},
      {L"\\Device\\HarddiskVolume3", 0},  // the volume itself: no file name
      {L"\\Device\\HarddiskVolume33\\x", 0},
      {L"\\Device\\HarddiskVolume4\\Users\\JOHNSM~1\\f.txt", 0},
      {L"\\??\\C:\\Users\\JOHNSM~1\\f.txt", 0},
      {L"C:\\Users\\JOHNSM~1", 0},
  };
  for (const auto& c : cases) {
    const std::wstring name = c.name;
    EXPECT_EQ(ScopeVolumePrefix(name.c_str(), name.size(), final.c_str(), final.size()), c.prefix)
        << std::string(name.begin(), name.end());
  }
  const std::wstring name = L"\\Device\\HarddiskVolume3\\x";
  EXPECT_EQ(ScopeVolumePrefix(name.c_str(), name.size(), L"", 0), 0u) << "no final name";
  const std::wstring letter = L"C:\\Users\\johnsmith";
  EXPECT_EQ(ScopeVolumePrefix(name.c_str(), name.size(), letter.c_str(), letter.size()), 0u);
}

}  // namespace
}  // namespace corvane_test
