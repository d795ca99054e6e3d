/*
 * Holds the command-line options as rows of constant data, each with a function that writes the
 * option's effect into Arguments. A plain switch uses the Set template, while options with a value
 * to check or a second effect use the functions here. These return false with a sentence in
 * `error` when they refuse a value, and leave Arguments untouched in that case. Options() hands
 * out the table, and Excluded() splits a row's conflict list into names.
 */
#include "tools/report/option_table.h"

#include <cstdlib>

namespace corvane_report {
namespace {

// The help text of --wait states this number in words of its own, so change both together.
constexpr int kDefaultWaitSeconds = 60;
constexpr int kMaxWaitSeconds = 24 * 60 * 60;

bool SetTrace(const std::string* file, Arguments* out, std::string*) {
  // Dereferenced without a check: the row is Takes::kValue, which always comes with a value.
  out->trace = *file;
  return true;
}

bool SetWait(const std::string* given, Arguments* out, std::string* error) {
  // Null means a bare --wait. "--wait=" arrives as an empty string instead and is refused below.
  if (given == nullptr) {
    out->waitSeconds = kDefaultWaitSeconds;
    return true;
  }
  const std::string& value = *given;
  char* end = nullptr;
  // A number too large for long comes back as LONG_MAX, which the upper limit then refuses.
  const long seconds = std::strtol(value.c_str(), &end, 10);
  // `end` must have reached the terminator, so "5x" fails although strtol reads 5 from it. The
  // signs are tested separately because strtol would accept "+5".
  if (value.empty() || *end != '\0' || value[0] == '-' || value[0] == '+' || seconds < 1 ||
      seconds > kMaxWaitSeconds) {
    *error = "--wait takes a whole number of seconds from 1 to " + std::to_string(kMaxWaitSeconds) +
             ", not \"" + value + "\"";
    return false;
  }
  out->waitSeconds = static_cast<int>(seconds);
  return true;
}

bool SetPid(const std::string* given, Arguments* out, std::string* error) {
  char* end = nullptr;
  const unsigned long pid = std::strtoul(given->c_str(), &end, 10);
  // The first character must be a digit because strtoul also takes a sign and would wrap "-1" to a
  // huge number. An empty value fails here too, as its first character is the terminator.
  if (*end != '\0' || (*given)[0] < '0' || (*given)[0] > '9' || pid == 0 || pid > 0xFFFFFFFFul) {
    *error = "--pid takes a process id, not \"" + *given + "\"";
    return false;
  }
  // Appends, so "--pid 12 --pid 34" leaves both ids in the list, in the order given.
  out->pids.push_back(pid);
  out->close = true;
  return true;
}

// The options that add a step to --close imply it.
template <bool Arguments::*kStep>
bool SetStep(const std::string*, Arguments* out, std::string*) {
  // The field is a template argument, so each use in the table is an ordinary function that fits
  // OptionEffect, a bare function pointer with no room for captured state.
  out->*kStep = true;
  // --dry-run and --yes go through Set instead and leave `close` as it is: they modify a close but
  // do not ask for one.
  out->close = true;
  return true;
}

// {long, short, value, its name in --help, its noun in messages, what it
// sets, the help text, what it cannot go with}
const Option kOptions[] = {
    {"--json", nullptr, Takes::kNothing, nullptr, nullptr, Set<&Arguments::output, Output::kJson>,
     "print one JSON document (UTF-8, \"schema\": 3) for scripts", "--pids"},
    {"--pids", nullptr, Takes::kNothing, nullptr, nullptr, Set<&Arguments::output, Output::kPids>,
     "print the pids of the holding processes, one per line", ""},
    {"--quiet", "-q", Takes::kNothing, nullptr, nullptr, Set<&Arguments::output, Output::kQuiet>,
     "print nothing and show no bar: the exit status only", "--progress --json --pids"},
    {"--progress", nullptr, Takes::kNothing, nullptr, nullptr, Set<&Arguments::bar, BarChoice::kOn>,
     "show the progress bar on standard error even when it is\n"
     "not a console (it shows on a console by default)",
     "--no-progress"},
    {"--no-progress", nullptr, Takes::kNothing, nullptr, nullptr,
     Set<&Arguments::bar, BarChoice::kOff>, "no progress bar", ""},
    {"--wait", nullptr, Takes::kAttached, "SECS", "seconds", SetWait,
     "scan again, at least 1 s apart, until the scope is free\n"
     "or SECS (default 60) have passed; shows what still holds\n"
     "it; with --json only the last scan is printed",
     ""},
    {"--trace", nullptr, Takes::kValue, "FILE", "file name", SetTrace,
     "write every debugger line of the run to FILE", ""},
    {"--classic", nullptr, Takes::kNothing, nullptr, nullptr, Set<&Arguments::classic, true>,
     "use the classic DetectFileUsed: the drive's open files\n"
     "only, in the ANSI code page, and no word on what it\n"
     "could not see (exit status 0, 1 or 2 only)",
     ""},
    {"--whole-disk", nullptr, Takes::kNothing, nullptr, nullptr, Set<&Arguments::wholeDisk, true>,
     "scan every volume of the disks that hold the scope's\n"
     "volume, and the disks themselves: what keeps a device\n"
     "from being ejected",
     "--classic --close --end --close-handles --stop-services --remote"},
    {"--close", nullptr, Takes::kNothing, nullptr, nullptr, SetStep<&Arguments::close>,
     "free the scope: close the folder windows showing it and\n"
     "ask the programs that hold it to close (as a person\n"
     "closing their windows would), then scan again",
     "--pids --classic"},
    {"--end", nullptr, Takes::kNothing, nullptr, nullptr, SetStep<&Arguments::end>,
     "with --close: end the programs that were asked and did\n"
     "not let go (never one showing a dialog); unsaved work\n"
     "in them is lost (asks first)",
     ""},
    {"--close-handles", nullptr, Takes::kNothing, nullptr, nullptr,
     SetStep<&Arguments::closeHandles>,
     "with --close: close the scope's handles inside the\n"
     "programs that hold it; they may lose data or later\n"
     "write into an unrelated file (asks for each program)",
     ""},
    {"--stop-services", nullptr, Takes::kNothing, nullptr, nullptr,
     SetStep<&Arguments::stopServices>,
     "with --close: stop the service of a holder that runs\n"
     "exactly one (needs rights; asks first)",
     ""},
    {"--remote", nullptr, Takes::kNothing, nullptr, nullptr, SetStep<&Arguments::remote>,
     "with --close: close other machines' opens of the scope\n"
     "(their unsaved writes are lost; asks first)",
     ""},
    {"--pid", nullptr, Takes::kValues, "N", "process id", SetPid,
     "with --close: act only on process N (repeatable)", ""},
    {"--dry-run", nullptr, Takes::kNothing, nullptr, nullptr, Set<&Arguments::dryRun, true>,
     "with --close: print what would be done, and do nothing", ""},
    {"--yes", nullptr, Takes::kNothing, nullptr, nullptr, Set<&Arguments::yes, true>,
     "with --close: do not ask; needed for --end, --close-\n"
     "handles, --stop-services and --remote without a console",
     ""},
    {"--help", "-h", Takes::kNothing, nullptr, nullptr, Set<&Arguments::help, true>, "this text",
     ""},
    {"--version", nullptr, Takes::kNothing, nullptr, nullptr, Set<&Arguments::version, true>,
     "the version of corvane", ""},
};

}  // namespace

// The count comes from the array itself, so a new row is included without further change. The rows
// are static, so the returned pointers stay valid and nobody has to free them.
OptionTable Options() { return {kOptions, sizeof kOptions / sizeof kOptions[0]}; }

// Reads one row's list only. A conflict is entered in one of its two rows: --json names --pids,
// while the row of --pids names nothing. Whoever checks a pair must therefore look at both
// options. `excludes` must be "" and not null when there is none, since a std::string is built
// from it.
std::vector<std::string> Excluded(const Option& option) {
  std::vector<std::string> names;
  const std::string list = option.excludes;
  for (size_t at = 0; at < list.size();) {
    const size_t space = list.find(' ', at) == std::string::npos ? list.size() : list.find(' ', at);
    // For "--progress --json --pids" the names start at 0, 11 and 18. The last one ends at the
    // list's size, 24, so `at` becomes 25 and the loop stops. Doubled spaces give no empty name.
    if (space > at) names.push_back(list.substr(at, space - at));
    at = space + 1;
  }
  return names;
}

}  // namespace corvane_report
