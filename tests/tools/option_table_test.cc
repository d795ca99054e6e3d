// The report tool's option table, in-process: the rows that engineers add
// must agree with each other, since a misspelt exclusion would silently
// allow a conflict and a second row with one spelling could never be given.
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "tools/report/option_table.h"

namespace corvane_report {
namespace {

TEST(OptionTable, RowsAgreeWithEachOther) {
  std::set<std::string> spellings;
  for (const Option& option : Options()) {
    const std::string name = option.name;
    EXPECT_TRUE(name.size() > 2 && name.compare(0, 2, "--") == 0 &&
                name.find('=') == std::string::npos)
        << name;
    EXPECT_TRUE(spellings.insert(name).second) << name << " is two rows";
    if (option.shortName != nullptr) {
      const std::string shortName = option.shortName;
      EXPECT_TRUE(shortName.size() == 2 && shortName[0] == '-' && shortName[1] != '-')
          << name << ": " << shortName;
      EXPECT_TRUE(spellings.insert(shortName).second) << shortName << " names two rows";
    }
    const bool takesValue = option.takes != Takes::kNothing;
    EXPECT_EQ(option.valueName != nullptr, takesValue) << name;
    EXPECT_EQ(option.valueNoun != nullptr, takesValue) << name;
    EXPECT_NE(option.set, nullptr) << name;
    EXPECT_TRUE(option.help != nullptr && option.help[0] != '\0') << name;
    EXPECT_NE(option.excludes, nullptr) << name;
  }
  for (const Option& option : Options()) {
    for (const std::string& other : Excluded(option)) {
      EXPECT_NE(other, option.name) << option.name << " excludes itself";
      EXPECT_EQ(spellings.count(other), 1u)
          << option.name << " excludes " << other << ", which is no option";
      EXPECT_EQ(other.compare(0, 2, "--"), 0)
          << option.name << " names " << other << " by a short name";
    }
  }
}

}  // namespace
}  // namespace corvane_report
