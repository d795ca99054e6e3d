#include "tools/report/arguments.h"

namespace corvane_report {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

char DriveOf(const std::string& target, std::string* error) {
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
  const bool bare = rest.size() == 1;
  const bool with_colon = rest.size() >= 2 && rest[1] == ':';
  if (!bare && !with_colon) {
    *error = "\"" + target + "\" does not start with a drive letter; give D, D: or a full path "
             "such as D:\\photos";
    return '\0';
  }
  if (!IsAsciiLetter(first)) {
    *error = "\"" + std::string(1, first) + "\" is not a drive letter; drive letters are A to Z";
    return '\0';
  }
  return Upper(first);
}

bool ParseArguments(const std::vector<std::string>& args, Arguments* out, std::string* error) {
  std::vector<std::string> targets;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg.size() < 2 || (arg[0] != '-' && arg != "/?")) {
      targets.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h" || arg == "/?") {
      out->help = true;
    } else if (arg == "--version") {
      out->version = true;
    } else if (arg == "--json") {
      out->json = true;
    } else if (arg == "--quiet" || arg == "-q") {
      out->quiet = true;
    } else if (arg == "--progress") {
      out->progress = true;
    } else if (arg == "--trace") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = "--trace needs a file name";
        return false;
      }
      out->trace = args[++i];
    } else if (arg.compare(0, 8, "--trace=") == 0) {
      out->trace = arg.substr(8);
      if (out->trace.empty()) {
        *error = "--trace needs a file name";
        return false;
      }
    } else {
      *error = "unknown option " + arg + " (see --help)";
      return false;
    }
  }
  if (out->help || out->version) return true;
  if (targets.empty()) {
    *error = "name a drive or a path on it, for example D: (see --help)";
    return false;
  }
  if (targets.size() > 1) {
    *error = "give one drive or path, not " + std::to_string(targets.size()) + " (\"" +
             targets[0] + "\", \"" + targets[1] + "\", ...)";
    return false;
  }
  out->drive = DriveOf(targets[0], error);
  return out->drive != '\0';
}

}  // namespace corvane_report
