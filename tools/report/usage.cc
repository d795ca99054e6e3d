/*
 * Builds the help text from two sources: fixed prose, and parts generated from the option table.
 * The generated parts are the two-column option list and the sentence naming options that exclude
 * each other, so both follow a change to the table. The fixed prose, with its exit codes and kind
 * letters, has its line breaks written in and must be kept in step with the program by hand.
 */
#include "tools/report/usage.h"

#include <algorithm>

#include "tools/report/option_table.h"

namespace corvane_report {
namespace {

constexpr size_t kHelpColumn = 18;  // where the help text of an option starts
// Applies to text passed through Wrapped; OptionList does not wrap help texts, so a long one needs
// its own '\n' in the table.
constexpr size_t kWidth = 72;

// `text` broken into lines of at most kWidth characters at its spaces.
std::string Wrapped(const std::string& text) {
  std::string out;
  std::string line;
  for (size_t at = 0; at < text.size();) {
    // Without a further space, find returns npos and min turns it into the text's end; `at` then
    // becomes size + 1 and the loop stops after the last word.
    const size_t space = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, space - at);
    at = space + 1;
    // The 1 counts the joining space: a line of 68 characters takes a word of 3 (72) but not one
    // of 4 (73). A word longer than kWidth is not split and gets a line to itself, and the empty()
    // test keeps a blank line from appearing before it.
    if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

// "  -q, --quiet     print nothing ...": each row of the option table, its
// help text beside it (on the next line when the spelling reaches it).
std::string OptionList() {
  std::string out;
  const auto entry = [&](const std::string& spelling, const std::string& help) {
    std::string line = "  " + spelling;
    // At least two spaces must separate spelling and help. "  -q, --quiet" has 13 characters and
    // stays; a spelling of 14 just fits (2 + 14 + 2 = 18), while one of 15 goes on a line of its
    // own, leaving `line` empty for the padding below.
    if (line.size() + 2 > kHelpColumn) {
      out += line + "\n";
      line.clear();
    }
    line.resize(kHelpColumn, ' ');
    // The <= gives an option with empty help one pass, so its spelling is still printed. For help
    // "ab", `end` is 2 and `at` becomes 3, which ends the loop.
    for (size_t at = 0; at <= help.size();) {
      const size_t end = std::min(help.find('\n', at), help.size());
      out += line + help.substr(at, end - at) + "\n";
      // Later help lines start with blanks alone, which keeps them under the first.
      line.assign(kHelpColumn, ' ');
      at = end + 1;
    }
  };
  for (const Option& option : Options()) {
    std::string spelling = option.name;
    if (option.shortName != nullptr) spelling = std::string(option.shortName) + ", " + spelling;
    // A separate value is shown after a space, as in "--name VALUE"; an attached one is optional
    // and shown as "--name[=VALUE]".
    if (option.takes == Takes::kValue || option.takes == Takes::kValues)
      spelling += std::string(" ") + option.valueName;
    if (option.takes == Takes::kAttached) spelling += std::string("[=") + option.valueName + "]";
    entry(spelling, option.help);
  }
  entry("--", "ends the options");
  return out;
}

// "--quiet with --progress, --json or --pids; --json with --pids": the
// table's exclusions.
std::string Conflicts() {
  std::string out;
  for (const Option& option : Options()) {
    const std::vector<std::string> excluded = Excluded(option);
    if (excluded.empty()) continue;
    std::string others;
    for (size_t i = 0; i < excluded.size(); ++i) {
      // Testing i == 0 first keeps a single exclusion free of "or". Three give "a, b or c", two
      // give "a or b".
      others += (i == 0 ? "" : i + 1 == excluded.size() ? " or " : ", ") + excluded[i];
    }
    out += (out.empty() ? "" : "; ") + std::string(option.name) + " with " + others;
  }
  return out;
}

}  // namespace

// Conflicts() is joined into the sentence before Wrapped runs, so the line breaks allow for its
// length, whatever the table holds.
std::string UsageText() {
  return "Usage: corvane [OPTIONS] DRIVE-OR-PATH [OPTIONS]\n"
         "\n"
         "Shows what keeps a drive, a folder or a file busy: every process that\n"
         "uses it (an open file or directory, its program, a loaded DLL, a mapped\n"
         "file), and every folder window of the desktop shell that shows it.\n"
         "DRIVE-OR-PATH is a drive (D, D:, D:\\) or a full path: D:\\photos covers\n"
         "what is at or below that folder. A path that does not exist is an error.\n"
         "\n" +
         OptionList() + "\n" +
         Wrapped(
             "Options may stand before or after the path. A repeated option, or two "
             "that contradict each other (" +
             Conflicts() + "), is an error.") +
         "\n"
         "Kinds (the letters before each path of the table):\n"
         "  f  an open file\n"
         "  d  an open directory, the current directory of the process included\n"
         "  e  the executable image of the process\n"
         "  l  a loaded library (DLL)\n"
         "  m  a mapped view of a file, or a section backed by one\n"
         "  v  an open handle to the volume itself, shown as the drive's root\n"
         "\n"
         "A scan is incomplete when a process could not be examined (it is named,\n"
         "with the reason) or some handles, names or module lists could not be\n"
         "read; the report then ends by saying so and what to do. Protected\n"
         "processes, which no program can examine, are named but do not make it\n"
         "incomplete. A 32-bit corvane.exe cannot read the DLLs and mapped files\n"
         "of 64-bit processes: use the 64-bit corvane.exe on 64-bit systems.\n"
         "\n"
         "Console output is UTF-16, redirected output UTF-8. corvane leaves itself\n"
         "out of the report. Ctrl-C or Ctrl-Break cancels the scan.\n"
         "\n"
         "Exit status:\n"
         "  0    nothing uses the scope, and the scan was complete\n"
         "  1    something uses it (with --wait: still, when the time is up)\n"
         "  2    error: bad arguments, no such path, Corvane.dll missing, a failed scan\n"
         "  3    nothing found, but the scan was incomplete (never with --classic)\n"
         "  130  interrupted by Ctrl-C, Ctrl-Break or a console close\n";
}

}  // namespace corvane_report
