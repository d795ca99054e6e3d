#include "tools/report/arguments.h"

#include <cstdlib>

namespace corvane_report {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr int kDefaultWaitSeconds = 60;
constexpr int kMaxWaitSeconds = 24 * 60 * 60;

// The options, each by its long name; the short and alternative spellings
// map to it so that a repeat under another spelling is still a repeat.
const char* Canonical(const std::string& arg) {
  static const char* const kNames[] = {"--help", "--version", "--json", "--quiet", "--progress",
                                       "--no-progress", "--pids", "--classic"};
  if (arg == "-h" || arg == "/?") return "--help";
  if (arg == "-q") return "--quiet";
  for (const char* name : kNames) {
    if (arg == name) return name;
  }
  return nullptr;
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
      rest = rest.substr(4);
    } else {
      *error = "\"" + target + "\" is a network (UNC) path, which has no drive letter; map it to a "
               "drive letter first";
      return '\0';
    }
  }
  const char first = rest[0];
  const bool with_colon = rest.size() >= 2 && rest[1] == ':';
  if (rest.size() > 2 && rest.back() == ':' && rest.find_first_of("\\/") == std::string::npos) {
    *error = "\"" + target + "\" is not a drive: a drive is one letter and a colon, such as D:";
    return '\0';
  }
  if (rest.size() != 1 && !with_colon) {
    *error = "\"" + target + "\" does not start with a drive letter; give D, D: or a full path "
             "such as D:\\photos";
    return '\0';
  }
  if (!IsAsciiLetter(first)) {
    *error = "\"" + std::string(1, first) + "\" is not a drive letter; drive letters are A to Z";
    return '\0';
  }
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
  std::vector<std::string> seen;  // the options given, by their long names
  bool options_done = false;
  const auto note = [&](const std::string& name, const std::string& given) {
    for (const std::string& earlier : seen) {
      if (earlier == name) {
        *error = "option " + given + " is given twice";
        return false;
      }
    }
    seen.push_back(name);
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg.size() < 2 || (arg[0] != '-' && arg != "/?")) {
      if (i > 0 && args[i - 1] == "--wait" && !arg.empty() &&
          arg.find_first_not_of("0123456789") == std::string::npos) {
        *error = "--wait takes its seconds as --wait=" + arg;
        return false;
      }
      targets.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (const char* name = Canonical(arg)) {
      if (!note(name, arg)) return false;
      const std::string option = name;
      if (option == "--help") out->help = true;
      if (option == "--version") out->version = true;
      if (option == "--json") out->json = true;
      if (option == "--quiet") out->quiet = true;
      if (option == "--progress") out->bar = BarChoice::kOn;
      if (option == "--no-progress") out->bar = BarChoice::kOff;
      if (option == "--pids") out->pids = true;
      if (option == "--classic") out->classic = true;
    } else if (arg == "--trace" || arg.compare(0, 8, "--trace=") == 0) {
      if (!note("--trace", "--trace")) return false;
      if (arg == "--trace") {
        if (i + 1 >= args.size() || args[i + 1].empty()) {
          *error = "--trace needs a file name";
          return false;
        }
        out->trace = args[++i];
      } else {
        out->trace = arg.substr(8);
        if (out->trace.empty()) {
          *error = "--trace needs a file name";
          return false;
        }
      }
    } else if (arg == "--wait" || arg.compare(0, 7, "--wait=") == 0) {
      if (!note("--wait", "--wait")) return false;
      out->wait_seconds = kDefaultWaitSeconds;
      if (arg != "--wait") {
        const std::string value = arg.substr(7);
        char* end = nullptr;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || value[0] == '-' || value[0] == '+' || seconds < 1 ||
            seconds > kMaxWaitSeconds) {
          *error = "--wait takes a whole number of seconds from 1 to " +
                   std::to_string(kMaxWaitSeconds) + ", not \"" + value + "\"";
          return false;
        }
        out->wait_seconds = static_cast<int>(seconds);
      }
    } else {
      *error = "unknown option " + arg + " (see --help)";
      return false;
    }
  }
  if (out->help || out->version) return true;
  struct Conflict {
    const char* a;
    const char* b;
  };
  static const Conflict kConflicts[] = {
      {"--quiet", "--progress"}, {"--quiet", "--json"},        {"--quiet", "--pids"},
      {"--json", "--pids"},      {"--progress", "--no-progress"},
  };
  const auto given = [&](const char* name) {
    for (const std::string& option : seen) {
      if (option == name) return true;
    }
    return false;
  };
  for (const Conflict& c : kConflicts) {
    if (given(c.a) && given(c.b)) {
      *error = std::string("options ") + c.a + " and " + c.b + " cannot be used together";
      return false;
    }
  }
  if (targets.empty()) {
    *error = "name a drive or a path on it, for example D: (see --help)";
    return false;
  }
  if (targets.size() > 1) {
    *error = "give one drive or path, not " + std::to_string(targets.size()) + " (\"" +
             targets[0] + "\", \"" + targets[1] + "\", ...)";
    return false;
  }
  out->target = targets[0];
  out->drive = DriveOf(targets[0], &out->bare_drive, error);
  return out->drive != '\0';
}

}  // namespace corvane_report
