// The options of corvane.exe: one table that drives the parser, its repeat
// and conflict checks, and the option list of --help. Adding an option is
// one row in option_table.cc and, where no Set<> fits, a function for its
// effect on Arguments.
#ifndef CORVANE_TOOLS_REPORT_OPTION_TABLE_H_
#define CORVANE_TOOLS_REPORT_OPTION_TABLE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "tools/report/arguments.h"

namespace corvane_report {

// How an option takes its value.
enum class Takes {
  kNothing,   // --json
  kValue,     // --trace FILE or --trace=FILE; never empty
  kAttached,  // --wait or --wait=SECS: a value only after '='
  kValues,    // --pid N, like kValue, and may be given again
};

// Applies an option to `out`. `value` is its value, or nullptr for kNothing
// and for a kAttached option given bare ("--wait=" gives an empty one).
// Returns false with `error` set to a sentence for the user when the value
// is refused.
using OptionEffect = bool (*)(const std::string* value, Arguments* out, std::string* error);

struct Option {
  const char* name;       // "--trace": the long name, which messages and --help use
  const char* shortName;  // "-q", or nullptr
  Takes takes;
  const char* valueName;  // "FILE": how --help shows the value; nullptr with kNothing
  const char* valueNoun;  // "file name": "--trace needs a file name", "--wait takes its
                          // seconds as --wait=5"; nullptr with kNothing
  OptionEffect set;       // what it sets
  const char* help;       // its --help text; '\n' between the lines
  const char* excludes;   // long names it cannot be used with, space-separated; "" for none
};

// The table, in the order of --help.
struct OptionTable {
  const Option* rows;
  size_t count;
  const Option* begin() const { return rows; }
  const Option* end() const { return rows + count; }
};
OptionTable Options();

// The long names in `option.excludes`, in their order.
std::vector<std::string> Excluded(const Option& option);

// The effect of an option that sets one field to one value:
// Set<&Arguments::output, Output::kJson>.
template <auto kField, auto kValue>
bool Set(const std::string*, Arguments* out, std::string*) {
  out->*kField = kValue;
  return true;
}

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_OPTION_TABLE_H_
