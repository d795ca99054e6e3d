// The report tool's command line, parsed in-process: what each accepted
// argument list sets, and the sentence of each refused one. report_test
// starts corvane.exe for a few of these, for the exit status and the
// "corvane: " prefix.
#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/report/arguments.h"

namespace corvane_test {
namespace {

using corvane_report::Arguments;
using corvane_report::BarChoice;
using corvane_report::DriveOf;
using corvane_report::Output;
using corvane_report::ParseArguments;

// Brackets keep an empty argument and the spaces inside one visible in a failure message: {"",
// "M:"} shows as "[] [M:] ". The trailing space parts the list from the error text streamed after
// it. An empty list gives an empty string.
std::string Shown(const std::vector<std::string>& args) {
  std::string shown;
  for (const std::string& arg : args) shown += "[" + arg + "] ";
  return shown;
}

// Each row states the wanted value of every compared field, not just the one its option sets, so a
// row also fails when an option disturbs a field it has no business with. The first rows vary only
// the spelling of the drive: either case, with or without the colon, a trailing slash of either
// kind, or a device prefix, all giving an upper-case letter.
TEST(ReportArguments, AcceptedListsSetTheirFields) {
  struct Case {
    std::vector<std::string> args;
    char drive;
    // True while the target names nothing beyond the drive: "D:\" is bare, "d:\photos" is not. The
    // prefixes do not count, so "\\?\D:\" is bare too.
    bool bare;
    Output output;
    BarChoice bar;
    // -1 means that --wait was not given. A bare --wait gives 60 seconds, and --wait=N gives N,
    // with 86400 as the highest value accepted.
    int wait;
    // Empty without --trace. The file name may be the next argument or follow an equals sign, and
    // a drive inside it leaves the target's drive alone: the row with M:\run.txt and N: expects
    // 'N'.
    std::string trace;
    bool classic;
  };
  const Output report = Output::kReport;
  const BarChoice automatic = BarChoice::kAuto;
  const Case cases[] = {
      {{"M:"}, 'M', true, report, automatic, -1, "", false},
      {{"m"}, 'M', true, report, automatic, -1, "", false},
      {{"D:\\"}, 'D', true, report, automatic, -1, "", false},
      {{"D:/"}, 'D', true, report, automatic, -1, "", false},
      {{"\\\\?\\D:\\"}, 'D', true, report, automatic, -1, "", false},
      {{"\\\\.\\D:"}, 'D', true, report, automatic, -1, "", false},
      {{"d:\\photos"}, 'D', false, report, automatic, -1, "", false},
      {{"\\\\?\\D:\\photos\\a.jpg"}, 'D', false, report, automatic, -1, "", false},
      {{"--json", "M:"}, 'M', true, Output::kJson, automatic, -1, "", false},
      {{"M:", "--pids", "--classic"}, 'M', true, Output::kPids, automatic, -1, "", true},
      {{"-q", "M:"}, 'M', true, Output::kQuiet, automatic, -1, "", false},
      {{"M:", "--quiet", "--no-progress"},
       'M',
       true,
       Output::kQuiet,
       BarChoice::kOff,
       -1,
       "",
       false},
      {{"--progress", "M:", "--json"}, 'M', true, Output::kJson, BarChoice::kOn, -1, "", false},
      {{"--wait", "M:"}, 'M', true, report, automatic, 60, "", false},
      {{"M:", "--wait=5"}, 'M', true, report, automatic, 5, "", false},
      {{"M:", "--wait=86400"}, 'M', true, report, automatic, 86400, "", false},
      {{"--trace", "run.txt", "M:"}, 'M', true, report, automatic, -1, "run.txt", false},
      {{"--trace=M:\\run.txt", "N:"}, 'N', true, report, automatic, -1, "M:\\run.txt", false},
      {{"--", "M:"}, 'M', true, report, automatic, -1, "", false},
  };
  for (const Case& c : cases) {
    // A new object for each row, so the fields an argument list leaves out are checked at their
    // defaults and nothing carries over from the row before.
    Arguments got;
    std::string error;
    // A refused list ends the whole test here, as the fields below mean nothing without a
    // successful parse.
    ASSERT_TRUE(ParseArguments(c.args, &got, &error)) << Shown(c.args) << error;
    EXPECT_EQ(got.drive, c.drive) << Shown(c.args);
    EXPECT_EQ(got.bareDrive, c.bare) << Shown(c.args);
    // The target keeps the spelling it was given: "d:\photos" yields drive 'D' but stays
    // "d:\photos", so it must equal one of the arguments exactly.
    EXPECT_TRUE(!got.target.empty() &&
                std::find(c.args.begin(), c.args.end(), got.target) != c.args.end())
        << Shown(c.args) << got.target;
    // As integers, the enum values are readable when a comparison fails.
    EXPECT_EQ(static_cast<int>(got.output), static_cast<int>(c.output)) << Shown(c.args);
    EXPECT_EQ(static_cast<int>(got.bar), static_cast<int>(c.bar)) << Shown(c.args);
    EXPECT_EQ(got.waitSeconds, c.wait) << Shown(c.args);
    EXPECT_EQ(got.trace, c.trace) << Shown(c.args);
    EXPECT_EQ(got.classic, c.classic) << Shown(c.args);
    EXPECT_FALSE(got.help || got.version) << Shown(c.args);
  }
}

// A network path is a scope of its own, without a drive letter.
TEST(ReportArguments, NetworkPaths) {
  // Forward slashes work as well as backslashes, and the UNC part of the long prefix is matched
  // without regard to case.
  for (const char* target :
       {"\\\\server\\share", "\\\\server\\share\\dir\\f.txt", "//server/share/",
        "\\\\?\\UNC\\server\\share\\dir", "\\\\?\\unc\\server\\share"}) {
    Arguments got;
    std::string error;
    ASSERT_TRUE(ParseArguments({"--json", target}, &got, &error)) << target << ": " << error;
    EXPECT_TRUE(got.network) << target;
    EXPECT_EQ(got.drive, '\0') << target;
    EXPECT_FALSE(got.bareDrive) << target;
    EXPECT_EQ(got.target, target);
  }
  // The long prefix alone does not make a network path: "\\?\D:\x" also begins with two
  // backslashes, but a drive letter follows instead of UNC.
  Arguments got;
  std::string error;
  ASSERT_TRUE(ParseArguments({"\\\\?\\D:\\x"}, &got, &error)) << error;
  EXPECT_FALSE(got.network);
}

TEST(ReportArguments, WholeDisk) {
  Arguments got;
  std::string error;
  ASSERT_TRUE(ParseArguments({"--whole-disk", "M:\\photos", "--json"}, &got, &error)) << error;
  EXPECT_TRUE(got.wholeDisk);
  // Parsed into a second object, since the first already has the flag set and could not show the
  // default.
  Arguments plain;
  ASSERT_TRUE(ParseArguments({"M:"}, &plain, &error)) << error;
  EXPECT_FALSE(plain.wholeDisk);
}

TEST(ReportArguments, HelpAndVersionNeedNoTarget) {
  // An empty list is refused for want of a drive; each of these alone is accepted.
  for (const char* option : {"--help", "-h", "/?"}) {
    Arguments got;
    std::string error;
    ASSERT_TRUE(ParseArguments({option}, &got, &error)) << option << error;
    EXPECT_TRUE(got.help) << option;
  }
  Arguments got;
  std::string error;
  ASSERT_TRUE(ParseArguments({"--version"}, &got, &error)) << error;
  EXPECT_TRUE(got.version);
}

TEST(ReportArguments, RefusedListsSayWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* says;  // part of the message
  };
  // A message names an option in its long form even when -q or -h was typed, and a clashing pair
  // in one fixed order: --json comes before --pids whichever was given first. The --wait rows sit
  // just outside the range, at 0 and 86401. Unlike --trace, --wait does not take the next argument
  // as its value, so "--wait", "5" gets a sentence showing the spelling with the equals sign.
  // After "--", "-q" is read as a target.
  const Case cases[] = {
      {{}, "name a drive"},
      {{""}, "empty argument"},
      {{"\\\\server"}, "\"\\\\server\" names no share"},
      {{"//server/"}, "names no share"},
      {{"\\\\\\share"}, "names no share"},
      {{"\\\\?\\UNC\\server"}, "names no share"},
      {{"\\\\server\\share", "--classic"}, "--classic reports a whole drive"},
      {{"5"}, "\"5\" is not a drive letter"},
      {{"5:\\x"}, "\"5\" is not a drive letter"},
      {{"photos"}, "does not start with a drive letter"},
      {{"M:", "N:"}, "one drive"},
      {{"M:", "--frobnicate"}, "unknown option --frobnicate"},
      {{"M:", "--json=yes"}, "unknown option --json=yes"},
      {{"M:", "--trace"}, "--trace needs a file name"},
      {{"M:", "--trace="}, "--trace needs a file name"},
      {{"MM:"}, "\"MM:\" is not a drive: a drive is one letter and a colon"},
      {{"M:photos"}, "is relative to the current folder of drive M:"},
      {{"--", "-q"}, "\"-q\" does not start with a drive letter"},
      {{"M:", "--json", "--json"}, "option --json is given twice"},
      {{"-q", "M:", "--quiet"}, "option --quiet is given twice"},
      {{"-h", "--help"}, "option --help is given twice"},
      {{"--wait", "M:", "--wait=3"}, "option --wait is given twice"},
      {{"--trace=a", "M:", "--trace", "b"}, "option --trace is given twice"},
      {{"--quiet", "M:", "--progress"}, "options --quiet and --progress cannot be used together"},
      {{"M:", "--whole-disk", "--classic"},
       "options --whole-disk and --classic cannot be used together"},
      {{"--end", "M:", "--whole-disk"}, "options --whole-disk and --end cannot be used together"},
      {{"--json", "--pids", "M:"}, "options --json and --pids cannot be used together"},
      {{"--pids", "--json", "M:"}, "options --json and --pids cannot be used together"},
      {{"M:", "-q", "--json"}, "options --quiet and --json cannot be used together"},
      {{"M:", "--progress", "--no-progress"}, "options --progress and --no-progress"},
      {{"M:", "--wait=0"}, "--wait takes a whole number of seconds"},
      {{"M:", "--wait=86401"}, "--wait takes a whole number of seconds"},
      {{"M:", "--wait=-5"}, "--wait takes a whole number of seconds"},
      {{"M:", "--wait=soon"}, "--wait takes a whole number of seconds"},
      {{"M:", "--wait", "5"}, "--wait takes its seconds as --wait=5"},
  };
  for (const Case& c : cases) {
    Arguments got;
    std::string error;
    // Expectations here do not stop the loop, so one run reports every row that fails.
    EXPECT_FALSE(ParseArguments(c.args, &got, &error)) << Shown(c.args);
    EXPECT_NE(error.find(c.says), std::string::npos) << Shown(c.args) << error;
    // 9 is the length of "corvane: ", so just the start of the sentence is compared.
    EXPECT_NE(error.compare(0, 9, "corvane: "), 0) << "the tool adds the prefix: " << error;
  }
}

// DriveOf gives the letter as its result and the bare flag through a pointer. It refuses network
// paths, which ParseArguments accepts as targets.
TEST(ReportArguments, DriveOfTheTarget) {
  struct Case {
    const char* target;
    char drive;  // '\0': refused
    bool bare;
  };
  const Case cases[] = {
      {"D", 'D', true},           {"d:", 'D', true},
      {"D:\\", 'D', true},        {"D:\\photos", 'D', false},
      {"d:/photos/", 'D', false}, {"\\\\?\\D:\\photos", 'D', false},
      {"\\\\.\\d:", 'D', true},   {"", '\0', false},
      {"MM:", '\0', false},       {"5", '\0', false},
      {"D:x", '\0', false},       {"\\\\server\\share", '\0', false},
      {"photos", '\0', false},    {"\\\\?\\UNC\\s\\x", '\0', false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the wanted value, so a call that never writes the flag fails:
    // "D:\photos" wants false and begins with true.
    bool bare = !c.bare;
    std::string error;
    EXPECT_EQ(DriveOf(c.target, &bare, &error), c.drive) << c.target;
    // The error text has to agree with the result: empty beside a letter, filled beside '\0'. The
    // bare flag is compared only when there is a letter.
    if (c.drive != '\0') {
      EXPECT_EQ(bare, c.bare) << c.target;
      EXPECT_TRUE(error.empty()) << c.target << ": " << error;
    } else {
      EXPECT_FALSE(error.empty()) << c.target;
    }
  }
}

}  // namespace
}  // namespace corvane_test
