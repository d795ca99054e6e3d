/*
 * Turns Findings into UTF-8 text for a person and changes nothing in them. HumanReport runs over
 * the processes once to learn the column widths and which optional columns are needed, and again
 * to print the rows. It then adds folder windows, legends, remote opens, protected processes and
 * the system's handles, each where there is something to say. A closing sentence, from Summary
 * when something was found, comes next, and IncompleteLines supplies the reasons for doubt. Rows
 * keep the order in which the findings arrive, so sorting has to be done before.
 */
#include "tools/report/human_report.h"

#include <algorithm>
#include <map>

#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

// One row of the kind table: the flag, the letter shown beside a path and the words for it in the
// legend.
struct Kind {
  DWORD bit;
  char letter;
  const char* meaning;
};

// The order of the rows is the order of the letters in KindLetters and in the legend. A bit
// without a row here prints nothing in either place.
const Kind kKinds[] = {
    {CORVANE_KIND_FILE, 'f', "file"},
    {CORVANE_KIND_DIRECTORY, 'd', "directory"},
    {CORVANE_KIND_IMAGE, 'e', "executable"},
    {CORVANE_KIND_MODULE, 'l', "loaded library"},
    {CORVANE_KIND_MAPPED, 'm', "mapped view"},
    {CORVANE_KIND_VOLUME, 'v', "volume"},
    {CORVANE_KIND_OPEN, 'o', "opened, as the file system lists it"},
};

// Access that may change the file or its folder, or delete it.
constexpr DWORD kWritingAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                 FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE |
                                 GENERIC_WRITE | GENERIC_ALL;

// "w" for a handle use that may write or delete, "r" for one that may not,
// "" where the DLL does not say (no handle, or a version-1 result).
std::string AccessLetter(const UseFinding& use) {
  // A use without handles, such as a loaded library with no open file behind it, has no granted
  // access to judge.
  if (!use.hasDetail || use.handles == 0) return "";
  // The access is the OR over all handles of the use, so one handle that may write makes the whole
  // use "w", however many others just read.
  return (use.access & kWritingAccess) != 0 ? "w" : "r";
}

// An ordinal comparison that ignores case and does not depend on the user's locale. If the call
// fails the texts count as different.
bool SameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// What a person knows the process as: for a service host, the image and its
// services ("svchost.exe: Windows Search (WSearch)"); else the application
// name where it says more than the image name.
std::string Application(const ProcessFinding& process) {
  // Services come before the application name, since many hosts share one image name. Two services
  // give "svchost.exe: A (a), B (b)"; one without a display name shows its service name in both
  // places.
  if (!process.services.empty()) {
    std::string text = WideToUtf8(process.image) + ":";
    for (size_t i = 0; i < process.services.size(); ++i) {
      const ServiceFinding& service = process.services[i];
      text += (i == 0 ? " " : ", ") +
              WideToUtf8(service.displayName.empty() ? service.name : service.displayName) + " (" +
              WideToUtf8(service.name) + ")";
    }
    return text;
  }
  // An empty answer means "nothing to add"; HumanReport leaves the column out when every process
  // gives one.
  if (process.appName.empty() || SameText(process.appName, process.image)) return "";
  return WideToUtf8(process.appName);
}

// Everything but 1 takes the plural, 0 included: "0 files", "1 file", "2 files".
std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The sizes are unsigned, so the width is compared before subtracting; a text longer than the
// column is left whole and not cut.
std::string PadRight(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// Pads by the length of the wide text, not by its UTF-8 bytes, which would leave names with
// accents short of spaces. "é.exe" in a column of 7 gets 2 spaces for its 5 characters, though it
// takes 6 bytes.
std::string PadRight(const std::wstring& text, size_t width) {
  return WideToUtf8(text) + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

std::string PadLeft(const std::string& text, size_t width) {
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

std::string Named(const std::wstring& image, DWORD pid) {
  return (image.empty() ? std::string("(unknown)") : WideToUtf8(image)) + " (pid " +
         std::to_string(pid) + ")";
}

// The scope as the user gave it, or the drive when no scope was set.
std::string Scope(const Findings& findings) {
  const std::string scope = WideToUtf8(findings.scope.empty() ? findings.drive : findings.scope);
  return findings.wholeDisk ? "the disks of " + scope : scope;
}

}  // namespace

std::string KindLetters(DWORD kinds) {
  std::string letters;
  for (const Kind& kind : kKinds) {
    if (kinds & kind.bit) letters += kind.letter;
  }
  return letters;
}

// The classic wording speaks of files on the drive, the modern one of paths on the scope, because
// a modern use need not be an open file. Two processes with 2 and 3 uses and one window give "2
// processes use 5 paths on D:; 1 folder window shows it". HumanReport adds the full stop.
std::string Summary(const Findings& findings) {
  const size_t processes = findings.processes.size();
  const size_t folders = findings.folders.size();
  std::string line;
  if (findings.classic) {
    const std::string drive = WideToUtf8(findings.drive);
    line = processes == 0 ? "No process holds a file on " + drive
                          : Count(processes, "process holds ", "processes hold ") +
                                Count(findings.UseCount(), "file", "files") + " on " + drive;
    line += folders == 0
                ? "; no folder window shows " + drive
                : "; " + Count(folders, "folder window shows ", "folder windows show ") + drive;
    return line;
  }
  const std::string scope = Scope(findings);
  line = processes == 0 ? "No process uses " + scope
                        : Count(processes, "process uses ", "processes use ") +
                              Count(findings.UseCount(), "path", "paths") + " on " + scope;
  line += folders == 0
              ? "; no folder window shows it"
              : "; " + Count(folders, "folder window shows ", "folder windows show ") + "it";
  return line;
}

std::string IncompleteLines(const Findings& findings) {
  // For a version-2 result Complete() goes by the bits, so a count that is not 0 does not by
  // itself bring the reasons below.
  if (findings.classic || findings.Complete()) return std::string();
  std::vector<std::string> reasons;
  // Advice shared by the two reasons that concern access to a process. With the debug privilege
  // already held, running elevated again would gain nothing, so the text names other ways.
  const std::string elevate = findings.debugPrivilege
                                  ? "not even the debug privilege opened them; end them, or "
                                    "run as their user, and run again"
                                  : "run elevated to include them";
  // Unprotected unseen processes, grouped by the error that stopped them.
  std::map<DWORD, std::vector<const UnseenFinding*>> byError;
  // The map puts the groups in ascending order of error code. It holds pointers into
  // findings.unseen, which stays unchanged while they are in use. Protected processes are left
  // out, as HumanReport lists them in a line of their own.
  for (const UnseenFinding& u : findings.unseen) {
    if (!u.isProtected) byError[u.error].push_back(&u);
  }
  for (const auto& group : byError) {
    std::string names;
    for (const UnseenFinding* u : group.second) {
      names += (names.empty() ? "" : ", ") + Named(u->image, u->pid);
    }
    reasons.push_back(Count(group.second.size(), "process", "processes") + " could not be " +
                      "examined (" + SystemMessageInline(group.first) + "): " + names + "; " +
                      elevate + ".");
  }
  const Counts& c = findings.counts;
  const bool v2 = findings.hasV2;
  if (c.notDuplicated != 0) {
    // Their processes are among the unseen, named above (or as protected).
    reasons.push_back(Count(c.notDuplicated, "handle", "handles") +
                      " of examined processes could not be read" +
                      (findings.unseen.empty() ? "" : " (their processes are named above)") + ": " +
                      elevate + ".");
  }
  // A version-2 result decides by its bit and an older one by its count; the number printed is the
  // count in both cases.
  if (v2 ? (findings.incomplete & CORVANE_INCOMPLETE_TIMED_OUT) != 0 : c.timedOut != 0) {
    reasons.push_back(Count(c.timedOut, "name query", "name queries") +
                      " timed out (a hung pipe or network file): run again to retry.");
  }
  if (c.unresolved != 0) {
    reasons.push_back(Count(c.unresolved, "file handle", "file handles") +
                      " could not be named: run again to retry.");
  }
  if (c.modulesUnread != 0) {
    const std::string what = "The programs, DLLs and mapped files of " +
                             Count(c.modulesUnread, "process", "processes") + " could not be read";
    // Tested before the privilege, because a 32-bit process cannot read the modules of 64-bit ones
    // however it is run; advice to elevate would not help.
    if (findings.wow64) {
      reasons.push_back(what +
                        ": this 32-bit corvane.exe cannot read those of 64-bit processes; "
                        "run the 64-bit corvane.exe, which reads them all.");
    } else {
      reasons.push_back(what + (findings.debugPrivilege ? ": run again to retry."
                                                        : ": run elevated to include them."));
    }
  }
  // This reason and the next two rest on bits alone: there is no count to fall back on, so an
  // older result cannot give them.
  if (v2 && (findings.incomplete & CORVANE_INCOMPLETE_FOLDERS) != 0) {
    reasons.push_back(
        "The folder windows could not be listed (no desktop shell, or it did not "
        "answer in time): run again to retry.");
  }
  if (v2 && (findings.incomplete & CORVANE_INCOMPLETE_REMOTE) != 0) {
    reasons.push_back(
        "The files that other machines hold open through this machine's shares "
        "could not be listed: run elevated to include them.");
  }
  if (v2 && (findings.incomplete & CORVANE_INCOMPLETE_DISKS) != 0) {
    // Names the scope directly, since Scope() puts "the disks of" before a whole-disk scope and
    // the sentence already speaks of disks.
    reasons.push_back("The disks that hold " +
                      WideToUtf8(findings.scope.empty() ? findings.drive : findings.scope) +
                      ", or some of their volumes, could not be learnt (a network, optical or RAM "
                      "drive has no disk below it): only the volumes found were scanned.");
  }
  // The heading appears even if an incomplete bit matches none of the reasons above, so the doubt
  // is stated without a cause.
  std::string out =
      "The scan is incomplete, so " + Scope(findings) + " may be in use all the same:\n";
  for (const std::string& reason : reasons) out += "  " + reason + "\n";
  return out;
}

std::string HumanReport(const Findings& findings) {
  std::string out;
  if (!findings.processes.empty()) {
    const std::wstring unknown = L"(unknown)";
    // The pid and image columns start as wide as their headings, "PID" and "IMAGE", and grow to
    // the longest entry.
    size_t pidWidth = 3, imageWidth = 5, kindWidth = 4;
    // Both columns are optional: one process or use with something to show brings the column in
    // for the whole table.
    bool access = false, applications = false;
    for (const ProcessFinding& process : findings.processes) {
      applications = applications || !Application(process).empty();
      for (const UseFinding& use : process.uses) access = access || !AccessLetter(use).empty();
      pidWidth = std::max(pidWidth, std::to_string(process.pid).size());
      // Measured in wide characters, as the PadRight for wide text counts them; measuring the
      // UTF-8 form would put the next column out of line.
      imageWidth = std::max(imageWidth, (process.image.empty() ? unknown : process.image).size());
      for (const UseFinding& use : process.uses) {
        kindWidth = std::max(kindWidth, KindLetters(use.kinds).size());
      }
    }
    // The pid column and the two spaces after it, so that paths and their letters begin under
    // IMAGE.
    const std::string indent(pidWidth + 2, ' ');
    // Both headings are 7 characters, matching the two spaces and the count padded to 5 in each
    // row, so numbers end under the last letter.
    const char* column = findings.classic ? "  FILES" : "   USES";
    out += PadLeft("PID", pidWidth) + "  " + PadRight(L"IMAGE", imageWidth) + column +
           (applications ? "  APPLICATION\n" : "\n");
    for (const ProcessFinding& process : findings.processes) {
      const std::string application = Application(process);
      out += PadLeft(std::to_string(process.pid), pidWidth) + "  " +
             PadRight(process.image.empty() ? unknown : process.image, imageWidth) + "  " +
             PadLeft(std::to_string(process.uses.size()), 5) +
             (application.empty() ? "" : "  " + application) + "\n";
      for (const UseFinding& use : process.uses) {
        out += indent;
        // The classic run gives no kinds, so the column would be blank throughout.
        if (!findings.classic) out += PadRight(KindLetters(use.kinds), kindWidth) + "  ";
        // Once the column exists, a use without a letter gets a space in its place, which keeps
        // the paths aligned.
        if (access) out += PadRight(AccessLetter(use), 1) + "  ";
        out += WideToUtf8(use.path) + "\n";
      }
    }
  }
  if (!findings.folders.empty()) {
    if (!out.empty()) out += "\n";
    out += "Folder windows showing " +
           (findings.classic ? WideToUtf8(findings.drive) : Scope(findings)) + "\n";
    for (const std::wstring& folder : findings.folders) out += "  " + WideToUtf8(folder) + "\n";
  }
  if (!findings.classic && !findings.processes.empty()) {
    // Gathers the kinds that occur anywhere in the table, so that the legend explains just those
    // letters.
    DWORD present = 0;
    for (const ProcessFinding& process : findings.processes) {
      for (const UseFinding& use : process.uses) present |= use.kinds;
    }
    std::string legend;
    for (const Kind& kind : kKinds) {
      if (present & kind.bit) {
        legend += (legend.empty() ? "" : ", ") + std::string(1, kind.letter) + " " + kind.meaning;
      }
    }
    if (!legend.empty()) out += "\nKinds: " + legend + ".\n";
    bool writes = false, reads = false;
    for (const ProcessFinding& process : findings.processes) {
      for (const UseFinding& use : process.uses) {
        writes = writes || AccessLetter(use) == "w";
        reads = reads || AccessLetter(use) == "r";
      }
    }
    // Explains the letters that were printed; with both present the line reads "Access: w may
    // write or delete, r reads only."
    if (writes || reads) {
      out += std::string("Access: ") + (writes ? "w may write or delete" : "") +
             (writes && reads ? ", " : "") + (reads ? "r reads only" : "") + ".\n";
    }
  }
  // Remote opens count neither in Empty() nor in Summary(), so this list can stand above a closing
  // sentence that says no process uses the scope.
  if (!findings.remoteOpens.empty()) {
    if (!out.empty()) out += "\n";
    out += "Opened from other machines through this machine's shares\n";
    for (const RemoteOpenFinding& r : findings.remoteOpens) {
      out += "  " + WideToUtf8(r.path) + "  by " + WideToUtf8(r.user) + " from " +
             WideToUtf8(r.client) + " (open " + std::to_string(r.id) + ")\n";
    }
  }
  std::string protectedNames;
  for (const UnseenFinding& u : findings.unseen) {
    if (u.isProtected)
      protectedNames += (protectedNames.empty() ? "" : ", ") + Named(u.image, u.pid);
  }
  if (!protectedNames.empty()) {
    out += (out.empty() ? "" : "\n") +
           std::string(
               "Protected processes, which no program can "
               "examine: ") +
           protectedNames + ".\n";
  }
  // The KERNEL bit does not make a scan incomplete and IncompleteLines has no reason for it, so
  // this is where the reader learns of these handles.
  if (findings.kernelFileHandles != 0 || (findings.incomplete & CORVANE_INCOMPLETE_KERNEL) != 0) {
    out += (out.empty() ? "" : "\n") + std::string("The system (pid 4) holds ") +
           Count(findings.kernelFileHandles, "file handle", "file handles") +
           " that no program can name; a driver or the file system itself may be using " +
           Scope(findings) + ".\n";
  }
  if (findings.Empty()) {
    const std::string drive = WideToUtf8(findings.drive);
    if (findings.classic) {
      // Needs no line break before it: a classic run fills neither the unseen nor the remote
      // lists, nor the kernel's count, so with no process and no window nothing has been printed
      // yet.
      out += "No process holds a file on " + drive + " and no folder window shows " + drive + ".\n";
    } else {
      out += std::string(out.empty() ? "" : "\n") + "No process uses " + Scope(findings) +
             " and no folder window shows it.\n";
    }
  } else {
    // Something holds the scope, so a table or a window list is already in the text and the blank
    // line needs no test.
    out += "\n" + Summary(findings) + ".\n";
  }
  const std::string incomplete = IncompleteLines(findings);
  if (!incomplete.empty()) out += "\n" + incomplete;
  // Complete() is true for every classic run, which leaves IncompleteLines empty; this note keeps
  // that silence from being read as a full scan.
  if (findings.classic) {
    out += "(--classic cannot tell whether it saw every process; without it corvane says so.)\n";
  }
  return out;
}

}  // namespace corvane_report
