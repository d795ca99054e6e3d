/*
 * Turns the argument list into an Arguments value in one pass, then checks the result as a whole.
 * The pass sorts each argument into a target or an option; an option is looked up in the option
 * table, and its row's setter writes the fields. Exclusions, the options that need --close and the
 * number of targets wait until the pass ends, since options may come in any order. The one target
 * then goes through DriveOf, which yields its drive letter or an error. The first problem found
 * ends the parse with one message.
 */
#include "tools/report/arguments.h"

#include <algorithm>

#include "tools/report/option_table.h"

namespace corvane_report {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Plain ranges keep the test independent of the locale and refuse the bytes of non-ASCII UTF-8
// letters.
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The row that `spelling` names by its long or short name; "/?" is the
// Windows spelling of -h.
const Option* Find(const std::string& spelling) {
  const std::string name = spelling == "/?" ? std::string("-h") : spelling;
  for (const Option& option : Options()) {
    if (name == option.name || (option.shortName != nullptr && name == option.shortName)) {
      return &option;
    }
  }
  return nullptr;
}

// Digits only: an empty text, a sign or a space makes it false.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

char DriveOf(const std::string& target, bool* bare, std::string* error) {
  *bare = false;
  if (target.empty()) {
    *error = "an empty argument names no drive; give a drive letter such as D: or a path on it";
    return '\0';
  }
  std::string rest = target;
  if (rest.size() >= 2 && IsSeparator(rest[0]) && IsSeparator(rest[1])) {
    // \\?\D:\x and \\.\D: are drive paths in the system's namespaces.
    if (rest.size() >= 6 && (rest[2] == '?' || rest[2] == '.') && IsSeparator(rest[3]) &&
        rest[5] == ':') {
      // Drops the four-character prefix, so \\?\D:\x goes on as D:\x and meets the same checks as
      // a plain path.
      rest = rest.substr(4);
    } else {
      *error = "\"" + target +
               "\" is a network (UNC) path, which has no drive letter; map it to a "
               "drive letter first";
      return '\0';
    }
  }
  const char first = rest[0];
  const bool withColon = rest.size() >= 2 && rest[1] == ':';
  // Catches "MM:" before the next check, for a message that fits it better. A text with a
  // separator is left to the checks below.
  if (rest.size() > 2 && rest.back() == ':' && rest.find_first_of("\\/") == std::string::npos) {
    *error = "\"" + target + "\" is not a drive: a drive is one letter and a colon, such as D:";
    return '\0';
  }
  // A single character passes here even if it is no letter; "7" and "7:" are refused by the next
  // check.
  if (rest.size() != 1 && !withColon) {
    *error = "\"" + target +
             "\" does not start with a drive letter; give D, D: or a full path "
             "such as D:\\photos";
    return '\0';
  }
  if (!IsAsciiLetter(first)) {
    *error = "\"" + std::string(1, first) + "\" is not a drive letter; drive letters are A to Z";
    return '\0';
  }
  // "D:photos" depends on the drive's current folder, so it is refused and the message suggests
  // D:\photos.
  if (rest.size() > 2 && !IsSeparator(rest[2])) {
    *error = "\"" + target + "\" is relative to the current folder of drive " +
             std::string(1, Upper(first)) + ":; give a full path such as " +
             std::string(1, Upper(first)) + ":\\" + rest.substr(2);
    return '\0';
  }
  *bare = rest.size() <= 2 || (rest.size() == 3 && IsSeparator(rest[2]));
  return Upper(first);
}

bool ParseArguments(const std::vector<std::string>& args, Arguments* out, std::string* error) {
  std::vector<std::string> targets;
  std::vector<const Option*> given;  // the options given, in the order given
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as targets. "/?" is the only option with a slash, so
    // /photos is a target too.
    if (optionsDone || arg.size() < 2 || (arg[0] != '-' && arg != "/?")) {
      targets.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    // A long option may carry its value after '=': --trace=FILE, --wait=5.
    const size_t equals = arg.compare(0, 2, "--") == 0 ? arg.find('=') : std::string::npos;
    // Without '=' equals is npos and the whole argument is the spelling. Only "--" options are
    // split, so a short one with '=' is looked up whole.
    const std::string spelling = arg.substr(0, equals);
    const Option* option = Find(spelling);
    if (option == nullptr || (equals != std::string::npos && option->takes == Takes::kNothing)) {
      *error = "unknown option " + arg + " (see --help)";
      return false;
    }
    // Rows are compared by address, so -h and /? count as one option. Only a kValues option may
    // repeat.
    for (const Option* earlier : given) {
      if (earlier == option && option->takes != Takes::kValues) {
        *error = "option " + spelling + " is given twice";
        return false;
      }
    }
    given.push_back(option);
    std::string value;
    const std::string* valueGiven = nullptr;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      valueGiven = &value;
    }
    if (option->takes == Takes::kValue || option->takes == Takes::kValues) {
      // The next argument is taken whatever it looks like, even with a leading '-'. After
      // "--trace=" nothing more is taken, and the empty value is an error.
      if (valueGiven == nullptr && i + 1 < args.size()) value = args[++i];
      if (value.empty()) {
        *error = std::string(option->name) + " needs a " + option->valueNoun;
        return false;
      }
      // The value is optional here and must be attached. A number standing apart would otherwise
      // be read as the target, so it is refused with the right form shown.
      valueGiven = &value;
    } else if (option->takes == Takes::kAttached && valueGiven == nullptr && i + 1 < args.size() &&
               IsNumber(args[i + 1])) {
      *error = std::string(option->name) + " takes its " + option->valueNoun + " as " +
               option->name + "=" + args[i + 1];
      return false;
    }
    // The setter gets null when no value was given, and can itself fail the parse.
    if (!option->set(valueGiven, out, error)) return false;
  }
  // Leaves before the checks on combinations and targets, but a bad option anywhere in the list
  // has already failed.
  if (out->help || out->version) return true;
  // Each row's exclusions in the table's order, so that the same pair is
  // named whatever order the options come in.
  const auto isGiven = [&](const Option* option) {
    return std::find(given.begin(), given.end(), option) != given.end();
  };
  for (const Option& option : Options()) {
    if (!isGiven(&option)) continue;
    for (const std::string& other : Excluded(option)) {
      // A spelling missing from the table gives null, which is never in given and so excludes
      // nothing.
      if (isGiven(Find(other))) {
        *error =
            "options " + std::string(option.name) + " and " + other + " cannot be used together";
        return false;
      }
    }
  }
  if ((out->dryRun || out->yes) && !out->close) {
    *error = std::string(out->dryRun ? "--dry-run" : "--yes") + " goes with --close";
    return false;
  }
  if (targets.empty()) {
    *error = "name a drive or a path on it, for example D: (see --help)";
    return false;
  }
  if (targets.size() > 1) {
    *error = "give one drive or path, not " + std::to_string(targets.size()) + " (\"" + targets[0] +
             "\", \"" + targets[1] + "\", ...)";
    return false;
  }
  out->target = targets[0];
  // '\0' doubles as the failure mark; DriveOf has then set the error.
  out->drive = DriveOf(targets[0], &out->bareDrive, error);
  return out->drive != '\0';
}

}  // namespace corvane_report
