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
    if (option.short_name != nullptr) {
      const std::string short_name = option.short_name;
      EXPECT_TRUE(short_name.size() == 2 && short_name[0] == '-' && short_name[1] != '-')
          << name << ": " << short_name;
      EXPECT_TRUE(spellings.insert(short_name).second) << short_name << " names two rows";
    }
    const bool takes_value = option.takes != Takes::kNothing;
    EXPECT_EQ(option.value_name != nullptr, takes_value) << name;
    EXPECT_EQ(option.value_noun != nullptr, takes_value) << name;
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
