/*
 * Corvane.dll: what keeps a drive busy.
 *
 * Two generations of entry points share this header and the DLL.
 *
 *   The modern pair, for every new host: DetectFileUsedExW (ordinal 3)
 *   surveys a drive, a folder or a file, named by a Unicode path of any
 *   length, and answers with one block that the library owns and
 *   FreeDetectResult (ordinal 4) frees. It lists every process that uses
 *   the scope (an open file or directory, its executable, a loaded DLL, a
 *   mapped file) and every folder window of the desktop shell that shows
 *   it, and counts what it could not see, so that a host can tell "free"
 *   from "nothing seen". Its contract starts at "The modern entry points"
 *   below.
 *
 *   The classic pair, kept unchanged for the hosts written against it:
 *   DetectFileUsed (ordinal 1) reports, for the drive of an ANSI path, the
 *   processes holding files open on it and the folder windows showing a
 *   folder on it, in singly linked lists whose first records belong to the
 *   host; FreeAllocBuff (ordinal 2) frees the records that the library
 *   added to them. It sees open file handles only, and cannot say whether
 *   it saw everything.
 *
 * A modern call, from the options to the free, that tells "free" from
 * "nothing seen":
 *
 *   #include <stdio.h>
 *   #include <corvane.h>
 *
 *   // Prints what uses `scope` (L"D:\\photos"). Returns 0 when nothing does,
 *   // 1 when something does, 3 when nothing was seen but the survey could not
 *   // see everything (which is not free), 2 when it failed.
 *   int PrintUsers(LPCWSTR scope) {
 *     CORVANE_OPTIONS options;
 *     CORVANE_RESULT* result = NULL;
 *     ULONG i, j;
 *     int status;
 *     HRESULT hr;
 *
 *     ZeroMemory(&options, sizeof options);  // all zero: the defaults
 *     options.cbSize = CORVANE_OPTIONS_V1_SIZE;
 *     hr = DetectFileUsedExW(scope, &options, &result);
 *     if (FAILED(hr)) return 2;  // result is NULL: nothing to free
 *     // Every field read here is in version 1; read a field that a later
 *     // version adds only where CORVANE_HAS_FIELD(result, field) holds.
 *
 *     for (i = 0; i < result->cProcesses; ++i) {
 *       const CORVANE_PROCESS* process = &result->pProcesses[i];
 *       for (j = 0; j < process->cUses; ++j) {
 *         printf("%lu %ls %ls\n", process->dwProcessId, process->pszImageName,
 *                process->pUses[j].pszPath);
 *       }
 *     }
 *     for (i = 0; i < result->cFolders; ++i) {
 *       printf("folder window %ls\n", result->ppszFolders[i]);
 *     }
 *     if (result->cProcesses != 0 || result->cFolders != 0) {
 *       status = 1;
 *     } else if (result->cUnseen == 0 && result->cNotDuplicated == 0 &&
 *                result->cTimedOut == 0 && result->cUnresolved == 0 &&
 *                result->cModulesUnread == 0) {
 *       status = 0;  // free
 *     } else {
 *       status = 3;  // nothing seen
 *     }
 *     FreeDetectResult(result);
 *     return status;
 *   }
 *
 * Compiles as C (C99, C11) and as C++ (C++98 to C++20), for 32-bit x86 and
 * for x86-64; a host loads the DLL of its own width (the other width's gives
 * the system's load error, ERROR_BAD_EXE_FORMAT). Link with Corvane's import
 * library, or look the functions up with GetProcAddress by name or by
 * ordinal. All of them use the WINAPI convention (stdcall on x86; x64 has
 * only one) and are exported undecorated in both widths.
 *
 * The DLL needs Windows 7 or later: its imports (the K32 process calls,
 * GetTickCount64) are there from Windows 7 on, and its PE header says 6.1.
 */
#ifndef CORVANE_DETECT_CORVANE_H_
#define CORVANE_DETECT_CORVANE_H_

#include <stddef.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CORVANE_BUILDING_DLL)
#define CORVANE_API
#else
#define CORVANE_API __declspec(dllimport)
#endif

/* ------------------------------------------------------------------------
 * The classic entry points: DetectFileUsed (ordinal 1) and FreeAllocBuff
 * (ordinal 2), for the hosts written against them. The findings are singly
 * linked lists of the records below; the first record of each list (its
 * head) belongs to the host. Paths are in the ANSI code page.
 * ------------------------------------------------------------------------ */

#define CORVANE_PATH_CHARS 260 /* 259 characters and the terminator */

/* One path: a zero-terminated string in the ANSI code page. */
typedef struct PATH_NODE {
  CHAR szPath[CORVANE_PATH_CHARS];
  struct PATH_NODE* pNext; /* next node; NULL at the end of the list */
} PATH_NODE, *PPATH_NODE;

/* One process that holds at least one file open on the drive. */
typedef struct USED_PROCESS {
  DWORD dwProcessId;                    /* 0 in a head that holds no process */
  CHAR szImageName[CORVANE_PATH_CHARS]; /* image base name; empty if unknown */
  PATH_NODE* pFileList;                 /* the files it holds; NULL if none */
  struct USED_PROCESS* pNext;           /* next process; NULL at the end */
} USED_PROCESS, *PUSED_PROCESS;

/* The layout is shared with hosts: fixed on 32-bit x86; with 8-byte
 * pointers the link fields widen and the field order stays. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define CORVANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define CORVANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define CORVANE_STATIC_ASSERT_JOIN2(a, b) a##b
#define CORVANE_STATIC_ASSERT_JOIN(a, b) CORVANE_STATIC_ASSERT_JOIN2(a, b)
#define CORVANE_STATIC_ASSERT(cond, msg) \
  typedef char CORVANE_STATIC_ASSERT_JOIN(corvane_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

CORVANE_STATIC_ASSERT(offsetof(PATH_NODE, szPath) == 0, "PATH_NODE.szPath");
CORVANE_STATIC_ASSERT(offsetof(USED_PROCESS, dwProcessId) == 0, "USED_PROCESS.dwProcessId");
CORVANE_STATIC_ASSERT(offsetof(USED_PROCESS, szImageName) == 4, "USED_PROCESS.szImageName");
#if defined(_WIN64)
CORVANE_STATIC_ASSERT(offsetof(PATH_NODE, pNext) == 264, "PATH_NODE.pNext");
CORVANE_STATIC_ASSERT(sizeof(PATH_NODE) == 272, "PATH_NODE size");
CORVANE_STATIC_ASSERT(offsetof(USED_PROCESS, pFileList) == 264, "USED_PROCESS.pFileList");
CORVANE_STATIC_ASSERT(offsetof(USED_PROCESS, pNext) == 272, "USED_PROCESS.pNext");
CORVANE_STATIC_ASSERT(sizeof(USED_PROCESS) == 280, "USED_PROCESS size");
#else
CORVANE_STATIC_ASSERT(offsetof(PATH_NODE, pNext) == 260, "PATH_NODE.pNext");
CORVANE_STATIC_ASSERT(sizeof(PATH_NODE) == 264, "PATH_NODE size");
CORVANE_STATIC_ASSERT(offsetof(USED_PROCESS, pFileList) == 264, "USED_PROCESS.pFileList");
CORVANE_STATIC_ASSERT(offsetof(USED_PROCESS, pNext) == 268, "USED_PROCESS.pNext");
CORVANE_STATIC_ASSERT(sizeof(USED_PROCESS) == 272, "USED_PROCESS size");
#endif

/*
 * DetectFileUsed (ordinal 1): one detection run for the drive of `path`.
 *
 * path         zero-terminated; only its first byte is read, as the drive
 *              letter ("D:\\photos", "d:" and "D" all name drive D). An empty
 *              string names no drive: both lists stay empty.
 * processHead  host-owned; cleared at entry, then receives the process list.
 *              The first process is written into the head itself; with none
 *              the head stays all zero. Each process's pFileList holds its
 *              files on the drive, each path once, whatever its letter case.
 * folderHead   host-owned; cleared at entry, then receives the folder list.
 *              The list always ends with an empty node: n folders give n + 1
 *              nodes, none leaves the head empty. A folder shown by two
 *              windows is listed twice.
 *
 * Clearing a head does not free what hangs from it: call FreeAllocBuff on the
 * same heads before passing them again, whatever this returned.
 *
 * The scan reads the system's handle table through the extended handle
 * information (full-width process ids and handle values, 16-bit object type
 * numbers), so a process past 16,384 handles or with an id above 65535 is
 * read whole. On a system that refuses that information as unknown, the scan
 * reads the older form, which carries only the low 16 bits of each process id
 * and handle value: there a handle beyond 0xFFFF may be missed or taken for
 * another of its process's handles.
 *
 * Returns TRUE after a scan of the whole handle snapshot (an empty snapshot
 * included: nothing was found). GetLastError() is then unspecified.
 *
 * Returns FALSE, with GetLastError() saying why, when the answer is
 * incomplete or missing; the lists are well formed in every case (free them
 * as usual):
 *   - A privilege could not be enabled: the process token could not be
 *     opened, a privilege name is unknown to the system, or
 *     AdjustTokenPrivileges failed. GetLastError() holds that call's error
 *     (such as ERROR_ACCESS_DENIED or ERROR_NO_SUCH_PRIVILEGE). The folder
 *     list is filled, the process head is all zero, and the privileges
 *     enabled before the failure stay enabled. A privilege that the token
 *     does not hold is no failure: the scan runs with the rights the account
 *     has (TRUE), and may then find fewer processes (run elevated to see
 *     every process).
 *   - No handle snapshot could be taken, or the object type number of files
 *     could not be learnt from one: the service's NT status as a Win32 error
 *     (ERROR_NOT_ENOUGH_MEMORY when the heap refused a block or the snapshot
 *     would pass 2 GiB, ERROR_PROC_NOT_FOUND when the service is missing),
 *     the error of opening the null device, or ERROR_NOT_FOUND when the
 *     snapshot does not list the run's own handle. The process head is all
 *     zero.
 *   - Memory ran out for a result record or for the folder paths:
 *     ERROR_NOT_ENOUGH_MEMORY. The run stops there, and the lists hold what
 *     was found until then.
 *   - Any argument is NULL: ERROR_INVALID_PARAMETER, writing nothing and
 *     clearing nothing.
 * The last error survives the run's own clean-up: it is the error of the
 * step that failed.
 *
 * Debugger lines. A run writes its lines to the debugger output
 * (OutputDebugStringA, one line per call, no prefix or time stamp). On the
 * calling thread they come in this order:
 *   "DetectFileUsed IN"
 *   (a run that stops in the folder phase or at the privileges ends here)
 *   for each snapshot entry i of n, i = 0 .. n - 1, before anything else
 *   about that entry, the progress line
 *     "DetectFileUsed fProgress:P uIdProcess:PID index:I count:N"
 *   with P = i * 100 / n in "%.3f" form (0.000 for the first entry), PID the
 *   entry's process id and I, N in decimal; then, for an entry that is
 *   examined,
 *     "Finding: uIdProcess:PID Info->aSH[r].Handle:0xHHHHHHHH" (the whole
 *       handle value), "WaitForSingleObject in", "WaitForSingleObject out",
 *       the resolved path as one wide line (OutputDebugStringW; an empty
 *       line when there is none), "Finding Over", and, for a file on the
 *       drive, "File Finded: PATH" and "Append Over";
 *   "DetectFileUsed Debug 3"
 *   "DetectFileUsed OUT"
 * The name query's worker thread writes "GetFilePathFromHandleW DEBUG
 * LIND:N" lines between "Finding:" and "WaitForSingleObject out" (the first
 * of them possibly before "WaitForSingleObject in"); none comes after
 * "WaitForSingleObject out". "Debug 3" and "OUT" close every run that got
 * past the privileges, whatever it returns. A host may rely on "DetectFileUsed
 * IN", on the progress lines (their format, one per entry, index 0 to
 * count - 1 in order, count fixed within a run, so that (index + 1) / count
 * measures the scan's progress) and on "DetectFileUsed OUT" as the run's
 * last line. The other lines
 * are diagnosis: their texts stay, but which entries are examined and how
 * the worker's lines interleave may differ from run to run. Lines of other
 * threads of the host may come in between.
 *
 * Runs on the calling thread and initialises COM on it (CoInitialize, never
 * undone). Two runs may overlap in time only on different heads.
 */
CORVANE_API BOOL WINAPI DetectFileUsed(LPCSTR path, USED_PROCESS* processHead,
                                       PATH_NODE* folderHead);

/*
 * FreeAllocBuff (ordinal 2): frees every record that runs added to the two
 * lists. Either head may be NULL; that list is then left alone. Afterwards
 * both heads have NULL links; the process head keeps its dwProcessId and
 * szImageName, the folder head its szPath. Always returns TRUE. Writes
 * "FreeAllocBuff IN" to the debugger output, then, unless both heads are
 * NULL, "FreeAllocBuff OUT".
 */
CORVANE_API BOOL WINAPI FreeAllocBuff(USED_PROCESS* processHead, PATH_NODE* folderHead);

typedef BOOL(WINAPI* PFN_DETECTFILEUSED)(LPCSTR, USED_PROCESS*, PATH_NODE*);
typedef BOOL(WINAPI* PFN_FREEALLOCBUFF)(USED_PROCESS*, PATH_NODE*);

/* ------------------------------------------------------------------------
 * The modern entry points: DetectFileUsedExW (ordinal 3) and
 * FreeDetectResult (ordinal 4). Unicode at any length; a drive, a folder or a
 * file as the scope; what could not be seen is counted and listed. Both use
 * the WINAPI (stdcall) convention and are exported undecorated in both
 * widths. They share nothing with DetectFileUsed: its lines and records stay
 * as they are.
 *
 * Versioning. The records below are packed to 8 (#pragma pack), and the
 * offsets of their fields never change (checked below in both widths).
 * CORVANE_USE, CORVANE_PROCESS and CORVANE_UNSEEN never grow: their arrays
 * carry no element size. A later version adds fields only at the end of
 * CORVANE_OPTIONS and CORVANE_RESULT, whose cbSize says how far each one
 * reaches. pOptions->cbSize may be any published size up to the DLL's own
 * (CORVANE_OPTIONS_V1_SIZE is the only one so far); any other size gives
 * E_INVALIDARG, so a host that sets a later version's size and meets an
 * older DLL gets E_INVALIDARG. A zero-filled options record with its cbSize
 * set means the defaults, as does pOptions == NULL. The library sets
 * pResult->cbSize to the published size of its version (today
 * CORVANE_RESULT_V2_SIZE; version-1 DLLs wrote CORVANE_RESULT_V1_SIZE): read
 * a field only when CORVANE_HAS_FIELD(pResult, field) holds. The element
 * records of version 2 (CORVANE_PROCESS_DETAIL, CORVANE_USE_DETAIL,
 * CORVANE_REMOTE_OPEN) may grow too: walk them by the sizes the result
 * gives, and read their fields only where that size covers them.
 * ------------------------------------------------------------------------ */

/* dwKinds bits: what ties a process to a path. Hosts ignore bits they do not know. */
#define CORVANE_KIND_FILE 0x01      /* an open handle to a file */
#define CORVANE_KIND_DIRECTORY 0x02 /* an open handle to a directory, the current directory too */
#define CORVANE_KIND_IMAGE 0x04     /* the process's executable */
#define CORVANE_KIND_MODULE 0x08    /* a loaded DLL */
#define CORVANE_KIND_MAPPED 0x10    /* a mapped view or a file-backed section */
/* an open handle to the volume itself (\\.\D:), reported as the drive root */
#define CORVANE_KIND_VOLUME 0x20
/* the file system lists this process as one that opened the file (file scopes; see below) */
#define CORVANE_KIND_OPEN 0x40

/*
 * Lockers without a handle (skipped under CORVANE_FLAG_HANDLES_ONLY): a
 * process ties a path to itself without any open file handle when
 *   CORVANE_KIND_IMAGE   its executable lies there (QueryFullProcessImageNameW);
 *   CORVANE_KIND_MODULE  a DLL loaded from there is an image mapped in its
 *                        address space (the executable's own image is IMAGE
 *                        alone);
 *   CORVANE_KIND_MAPPED  a view of a file there is mapped in its address
 *                        space, or it holds a section handle backed by such a
 *                        file, with or without a handle to the file itself.
 * A path appears once per process, with every kind that applies (a file both
 * held and mapped is FILE | MAPPED). These are read from the address space
 * and the section handles of every process above id 4, the caller's own
 * included, each query bounded by the query time-out. cModulesUnread counts the
 * processes that could not be read whole: opened for less than reading
 * (access refused), a 64-bit process seen by the 32-bit DLL (its image path
 * alone is read), a process created suspended whose memory cannot be read
 * yet, or one whose query outlasted the time-out. A process that ended
 * meanwhile is left out and not counted. So the 32-bit DLL on 64-bit Windows
 * counts every 64-bit process in cModulesUnread: there, prefer the 64-bit
 * DLL (in a 64-bit host). The classic DetectFileUsed reports none of these
 * kinds.
 */

#define CORVANE_FLAG_NO_FOLDERS 0x1   /* skip the shell's folder windows */
#define CORVANE_FLAG_HANDLES_ONLY 0x2 /* skip images, modules and mapped views */
#define CORVANE_FLAG_TRACE 0x4        /* one debugger line per examined handle, for diagnosis */
/* the scope becomes every volume of the disks that hold the scope's volume,
 * and the disks themselves (DetectFileUsedExW; see "Whole disk" below) */
#define CORVANE_FLAG_WHOLE_DISK 0x8

/* dwIncomplete bits (version 2): why "nothing found" may not mean free.
 * Hosts ignore bits they do not know. */
#define CORVANE_INCOMPLETE_UNSEEN 0x1     /* processes that are not protected were unseen */
#define CORVANE_INCOMPLETE_PROTECTED 0x2  /* protected processes were unseen */
#define CORVANE_INCOMPLETE_TIMED_OUT 0x4  /* name queries ended by the time-out (cTimedOut) */
#define CORVANE_INCOMPLETE_UNRESOLVED 0x8 /* file handles that could not be named (cUnresolved) */
#define CORVANE_INCOMPLETE_NOT_DUPLICATED 0x10 /* handles that could not be duplicated */
#define CORVANE_INCOMPLETE_MODULES_UNREAD 0x20 /* images, modules or views unread */
#define CORVANE_INCOMPLETE_FOLDERS 0x40        /* the folder windows could not be listed */
#define CORVANE_INCOMPLETE_KERNEL 0x80         /* the system process holds file handles not named */
#define CORVANE_INCOMPLETE_REMOTE 0x100        /* other machines' opens could not be listed */
/* CORVANE_FLAG_WHOLE_DISK: the disks or their volumes could not all be learnt */
#define CORVANE_INCOMPLETE_DISKS 0x200

/* CORVANE_PROCESS_DETAIL.dwAppType: the restart manager's kinds of
 * application (RM_APP_TYPE), with the same values. */
#define CORVANE_APP_UNKNOWN 0
#define CORVANE_APP_MAIN_WINDOW 1  /* a program with a top-level window of its own */
#define CORVANE_APP_OTHER_WINDOW 2 /* a program with windows, none of them a main window */
#define CORVANE_APP_SERVICE 3      /* it hosts services (ppszServiceNames) */
#define CORVANE_APP_SHELL 4        /* the desktop shell (the owner of the shell window) */
#define CORVANE_APP_CONSOLE 5      /* a console program */
#define CORVANE_APP_CRITICAL 1000  /* a critical process: ending it stops the system */

/* CORVANE_PROCESS_DETAIL.dwFlags and dwFlagsKnown bits. */
#define CORVANE_PROCESS_ELEVATED 0x1      /* its token is elevated */
#define CORVANE_PROCESS_WOW64 0x2         /* a 32-bit process on 64-bit Windows */
#define CORVANE_PROCESS_OTHER_SESSION 0x4 /* in another session than the caller's */
#define CORVANE_PROCESS_CRITICAL 0x8      /* marked critical (break on termination) */

/* 8-byte packing whatever the host's own setting (GCC, Clang and MSVC). */
#pragma pack(push, 8)

typedef struct CORVANE_USE {
  /* drive-letter path under the letter the host named (for a network scope, under its
     \\server\share); may end in a stream (:name) */
  LPCWSTR pszPath;
  DWORD dwKinds; /* CORVANE_KIND_* bits */
} CORVANE_USE;

typedef struct CORVANE_PROCESS {
  DWORD dwProcessId;
  DWORD dwSessionId;
  LPCWSTR pszImagePath; /* full path of the executable; empty when unknown */
  LPCWSTR pszImageName; /* its base name; empty when unknown */
  ULONG cUses;
  const CORVANE_USE* pUses; /* sorted by path; NULL exactly when cUses is 0 */
} CORVANE_PROCESS;

typedef struct CORVANE_UNSEEN {
  DWORD dwProcessId;
  DWORD dwError;   /* the Win32 error that stopped its examination */
  BOOL fProtected; /* a protected process, which no program can examine */
  LPCWSTR pszImageName;
} CORVANE_UNSEEN;

/* Version 2: what a handle use grants. Parallel to a process's pUses. */
typedef struct CORVANE_USE_DETAIL {
  ULONG cHandles; /* open handles behind the use; 0 for kinds without a handle */
  DWORD dwAccess; /* the OR of their granted access masks */
} CORVANE_USE_DETAIL;

/* Version 2: who a process is, for a person. Parallel to pProcesses. Walk
 * the arrays by the element sizes the result gives (cbProcessDetail,
 * cbUseDetail, cbRemoteOpen), which later versions may grow. */
typedef struct CORVANE_PROCESS_DETAIL {
  FILETIME ftStartTime;    /* with the pid, the process's identity (UTC); zero when unknown */
  DWORD dwParentProcessId; /* the creator's pid when the process started: that process may have
                              ended since, and its pid may now be another's */
  DWORD dwAppType;         /* CORVANE_APP_* */
  DWORD dwFlags;           /* CORVANE_PROCESS_* bits */
  DWORD dwFlagsKnown;      /* the CORVANE_PROCESS_* bits that could be read */
  LPCWSTR pszAppName;      /* a name a person knows; never empty when the image name is known */
  LPCWSTR pszUserName;     /* DOMAIN\user; empty when unknown */
  ULONG cServices;         /* services it hosts */
  /* NULL exactly when cServices is 0; a name may hold a comma */
  const LPCWSTR* ppszServiceNames;
  const LPCWSTR* ppszServiceDisplayNames; /* parallel to ppszServiceNames */
  /* parallel to the process's pUses; NULL exactly when cUses is 0 */
  const CORVANE_USE_DETAIL* pUseDetails;
} CORVANE_PROCESS_DETAIL;

/* Version 2: a file of the scope that another machine holds open through
 * this machine's server. */
typedef struct CORVANE_REMOTE_OPEN {
  LPCWSTR pszPath;     /* drive-letter form under the letter the host named */
  LPCWSTR pszUserName; /* the account the client opened it as */
  LPCWSTR pszClient;   /* the client machine as the server names it (\\name or an address) */
  DWORD dwOpenId;      /* the id that NetFileClose takes */
  DWORD dwPermissions; /* PERM_FILE_* bits of the open */
  ULONG cLocks;        /* locks on the file */
} CORVANE_REMOTE_OPEN;

typedef struct CORVANE_RESULT {
  DWORD cbSize; /* set by the library */
  ULONG cProcesses;
  const CORVANE_PROCESS* pProcesses;
  ULONG cFolders;
  const LPCWSTR* ppszFolders;
  ULONG cUnseen;
  const CORVANE_UNSEEN* pUnseen;
  ULONG cHandles;       /* entries of the handle snapshot */
  ULONG cFileHandles;   /* file handles examined */
  ULONG cNotDuplicated; /* handles of opened processes that could not be duplicated */
  ULONG cTimedOut;      /* name queries ended by the time-out */
  ULONG cUnresolved;    /* file handles whose path could not be learnt */
  ULONG cModulesUnread; /* processes whose image, module or memory list could not be read */
  BOOL fDebugPrivilege; /* SeDebugPrivilege was enabled for the run */
  /* Version 2 (CORVANE_RESULT_V2_SIZE): read only where CORVANE_HAS_FIELD holds. */
  /* parallel to pProcesses; NULL exactly when cProcesses is 0 */
  const CORVANE_PROCESS_DETAIL* pProcessDetails;
  ULONG cbProcessDetail;    /* the size of one element of pProcessDetails */
  ULONG cbUseDetail;        /* the size of one element of each pUseDetails */
  DWORD dwIncomplete;       /* CORVANE_INCOMPLETE_* bits */
  ULONG cKernelFileHandles; /* file handles of the system process (pid 4) that could not be named */
  const CORVANE_REMOTE_OPEN* pRemoteOpens; /* NULL exactly when cRemoteOpens is 0 */
  ULONG cRemoteOpens;
  ULONG cbRemoteOpen; /* the size of one element of pRemoteOpens */
} CORVANE_RESULT;

typedef BOOL(CALLBACK* CORVANE_PROGRESS_ROUTINE)(ULONG uDone, ULONG uTotal, PVOID pvContext);

typedef struct CORVANE_OPTIONS {
  DWORD cbSize;
  DWORD dwFlags;                        /* CORVANE_FLAG_* bits */
  DWORD dwQueryTimeoutMs;               /* 0: 200 ms; otherwise 10 to 10,000 */
  CORVANE_PROGRESS_ROUTINE pfnProgress; /* may be NULL; FALSE cancels */
  PVOID pvContext;
} CORVANE_OPTIONS;

#pragma pack(pop)

/*
 * Published sizes. Each is what the DLL of that version writes (results) or
 * accepts (options), fixed for ever: a literal, never sizeof of a record
 * that later versions grow. Version 1: options 20 bytes on x86 and 32 on
 * x64, results 56 and 80; the x64 result counts the 4 bytes of padding
 * after fDebugPrivilege, as version-1 DLLs do in cbSize. The part that a
 * later version adds to a record begins with a field aligned as a pointer
 * is (a pointer, SIZE_T, ULONG_PTR, HANDLE), so that it starts exactly at
 * the previous version's size in both widths: a DWORD first would sit at
 * offset 76 of the x64 result, inside the padding that version-1 DLLs count
 * (CORVANE_HAS_FIELD would then say that they wrote it), and a ULONGLONG
 * first would start at 24 of the x86 options, past a gap.
 */
#if defined(_WIN64)
#define CORVANE_OPTIONS_V1_SIZE 32
#define CORVANE_RESULT_V1_SIZE 80
#define CORVANE_RESULT_V2_SIZE 120
#define CORVANE_PROCESS_DETAIL_V2_SIZE 72
#define CORVANE_USE_DETAIL_V2_SIZE 8
#define CORVANE_REMOTE_OPEN_V2_SIZE 40
#else
#define CORVANE_OPTIONS_V1_SIZE 20
#define CORVANE_RESULT_V1_SIZE 56
#define CORVANE_RESULT_V2_SIZE 88
#define CORVANE_PROCESS_DETAIL_V2_SIZE 48
#define CORVANE_USE_DETAIL_V2_SIZE 8
#define CORVANE_REMOTE_OPEN_V2_SIZE 24
#endif

/*
 * CORVANE_HAS_FIELD(pRecord, field): nonzero when the record that pRecord
 * points to is large enough, by its cbSize, to hold `field`. Read a field of
 * a record that the library wrote only when this holds; a host built against
 * a newer header may meet an older DLL.
 */
#define CORVANE_HAS_FIELD(pRecord, field) \
  ((size_t)(pRecord)->cbSize >=           \
   (size_t)((const char*)&(pRecord)->field - (const char*)(pRecord)) + sizeof((pRecord)->field))

#if defined(_WIN64)
CORVANE_STATIC_ASSERT(sizeof(CORVANE_USE) == 16, "CORVANE_USE size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_USE, dwKinds) == 8, "CORVANE_USE.dwKinds");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_PROCESS) == 40, "CORVANE_PROCESS size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pszImagePath) == 8, "CORVANE_PROCESS.pszImagePath");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pszImageName) == 16,
                      "CORVANE_PROCESS.pszImageName");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, cUses) == 24, "CORVANE_PROCESS.cUses");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pUses) == 32, "CORVANE_PROCESS.pUses");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_UNSEEN) == 24, "CORVANE_UNSEEN size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_UNSEEN, pszImageName) == 16, "CORVANE_UNSEEN.pszImageName");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_OPTIONS) == 32, "CORVANE_OPTIONS size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_OPTIONS, pfnProgress) == 16, "CORVANE_OPTIONS.pfnProgress");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_OPTIONS, pvContext) == 24, "CORVANE_OPTIONS.pvContext");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RESULT) == 120, "CORVANE_RESULT size");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RESULT) == CORVANE_RESULT_V2_SIZE, "CORVANE_RESULT_V2_SIZE");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_OPTIONS) == CORVANE_OPTIONS_V1_SIZE,
                      "CORVANE_OPTIONS_V1_SIZE");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pProcesses) == 8, "CORVANE_RESULT.pProcesses");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cFolders) == 16, "CORVANE_RESULT.cFolders");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, ppszFolders) == 24, "CORVANE_RESULT.ppszFolders");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cUnseen) == 32, "CORVANE_RESULT.cUnseen");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pUnseen) == 40, "CORVANE_RESULT.pUnseen");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cHandles) == 48, "CORVANE_RESULT.cHandles");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cModulesUnread) == 68,
                      "CORVANE_RESULT.cModulesUnread");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, fDebugPrivilege) == 72,
                      "CORVANE_RESULT.fDebugPrivilege");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pProcessDetails) == 80,
                      "CORVANE_RESULT.pProcessDetails");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cbProcessDetail) == 88,
                      "CORVANE_RESULT.cbProcessDetail");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cbUseDetail) == 92, "CORVANE_RESULT.cbUseDetail");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, dwIncomplete) == 96, "CORVANE_RESULT.dwIncomplete");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cKernelFileHandles) == 100,
                      "CORVANE_RESULT.cKernelFileHandles");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pRemoteOpens) == 104, "CORVANE_RESULT.pRemoteOpens");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cRemoteOpens) == 112, "CORVANE_RESULT.cRemoteOpens");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cbRemoteOpen) == 116, "CORVANE_RESULT.cbRemoteOpen");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_PROCESS_DETAIL) == 72, "CORVANE_PROCESS_DETAIL size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, pszAppName) == 24,
                      "CORVANE_PROCESS_DETAIL.pszAppName");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, pszUserName) == 32,
                      "CORVANE_PROCESS_DETAIL.pszUserName");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, cServices) == 40,
                      "CORVANE_PROCESS_DETAIL.cServices");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, ppszServiceNames) == 48,
                      "CORVANE_PROCESS_DETAIL.ppszServiceNames");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, ppszServiceDisplayNames) == 56,
                      "CORVANE_PROCESS_DETAIL.ppszServiceDisplayNames");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, pUseDetails) == 64,
                      "CORVANE_PROCESS_DETAIL.pUseDetails");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_REMOTE_OPEN) == 40, "CORVANE_REMOTE_OPEN size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, pszUserName) == 8,
                      "CORVANE_REMOTE_OPEN.pszUserName");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, pszClient) == 16,
                      "CORVANE_REMOTE_OPEN.pszClient");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, dwOpenId) == 24,
                      "CORVANE_REMOTE_OPEN.dwOpenId");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, dwPermissions) == 28,
                      "CORVANE_REMOTE_OPEN.dwPermissions");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, cLocks) == 32, "CORVANE_REMOTE_OPEN.cLocks");
#else
CORVANE_STATIC_ASSERT(sizeof(CORVANE_USE) == 8, "CORVANE_USE size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_USE, dwKinds) == 4, "CORVANE_USE.dwKinds");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_PROCESS) == 24, "CORVANE_PROCESS size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pszImagePath) == 8, "CORVANE_PROCESS.pszImagePath");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pszImageName) == 12,
                      "CORVANE_PROCESS.pszImageName");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, cUses) == 16, "CORVANE_PROCESS.cUses");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pUses) == 20, "CORVANE_PROCESS.pUses");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_UNSEEN) == 16, "CORVANE_UNSEEN size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_UNSEEN, pszImageName) == 12, "CORVANE_UNSEEN.pszImageName");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_OPTIONS) == 20, "CORVANE_OPTIONS size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_OPTIONS, pfnProgress) == 12, "CORVANE_OPTIONS.pfnProgress");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_OPTIONS, pvContext) == 16, "CORVANE_OPTIONS.pvContext");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RESULT) == 88, "CORVANE_RESULT size");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RESULT) == CORVANE_RESULT_V2_SIZE, "CORVANE_RESULT_V2_SIZE");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_OPTIONS) == CORVANE_OPTIONS_V1_SIZE,
                      "CORVANE_OPTIONS_V1_SIZE");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pProcesses) == 8, "CORVANE_RESULT.pProcesses");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cFolders) == 12, "CORVANE_RESULT.cFolders");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, ppszFolders) == 16, "CORVANE_RESULT.ppszFolders");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cUnseen) == 20, "CORVANE_RESULT.cUnseen");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pUnseen) == 24, "CORVANE_RESULT.pUnseen");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cHandles) == 28, "CORVANE_RESULT.cHandles");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cModulesUnread) == 48,
                      "CORVANE_RESULT.cModulesUnread");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, fDebugPrivilege) == 52,
                      "CORVANE_RESULT.fDebugPrivilege");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pProcessDetails) == 56,
                      "CORVANE_RESULT.pProcessDetails");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cbProcessDetail) == 60,
                      "CORVANE_RESULT.cbProcessDetail");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cbUseDetail) == 64, "CORVANE_RESULT.cbUseDetail");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, dwIncomplete) == 68, "CORVANE_RESULT.dwIncomplete");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cKernelFileHandles) == 72,
                      "CORVANE_RESULT.cKernelFileHandles");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pRemoteOpens) == 76, "CORVANE_RESULT.pRemoteOpens");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cRemoteOpens) == 80, "CORVANE_RESULT.cRemoteOpens");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cbRemoteOpen) == 84, "CORVANE_RESULT.cbRemoteOpen");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_PROCESS_DETAIL) == 48, "CORVANE_PROCESS_DETAIL size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, pszAppName) == 24,
                      "CORVANE_PROCESS_DETAIL.pszAppName");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, pszUserName) == 28,
                      "CORVANE_PROCESS_DETAIL.pszUserName");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, cServices) == 32,
                      "CORVANE_PROCESS_DETAIL.cServices");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, ppszServiceNames) == 36,
                      "CORVANE_PROCESS_DETAIL.ppszServiceNames");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, ppszServiceDisplayNames) == 40,
                      "CORVANE_PROCESS_DETAIL.ppszServiceDisplayNames");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, pUseDetails) == 44,
                      "CORVANE_PROCESS_DETAIL.pUseDetails");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_REMOTE_OPEN) == 24, "CORVANE_REMOTE_OPEN size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, pszUserName) == 4,
                      "CORVANE_REMOTE_OPEN.pszUserName");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, pszClient) == 8,
                      "CORVANE_REMOTE_OPEN.pszClient");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, dwOpenId) == 12,
                      "CORVANE_REMOTE_OPEN.dwOpenId");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, dwPermissions) == 16,
                      "CORVANE_REMOTE_OPEN.dwPermissions");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, cLocks) == 20, "CORVANE_REMOTE_OPEN.cLocks");
#endif
/* Both widths: the version-2 part starts where version 1 ended, never in
 * its padding; the detail records' fixed parts. */
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pProcessDetails) == CORVANE_RESULT_V1_SIZE,
                      "CORVANE_RESULT V2 part");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_PROCESS_DETAIL) == CORVANE_PROCESS_DETAIL_V2_SIZE,
                      "CORVANE_PROCESS_DETAIL_V2_SIZE");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_USE_DETAIL) == CORVANE_USE_DETAIL_V2_SIZE,
                      "CORVANE_USE_DETAIL_V2_SIZE");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_REMOTE_OPEN) == CORVANE_REMOTE_OPEN_V2_SIZE,
                      "CORVANE_REMOTE_OPEN_V2_SIZE");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_USE_DETAIL, dwAccess) == 4, "CORVANE_USE_DETAIL.dwAccess");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, dwParentProcessId) == 8,
                      "CORVANE_PROCESS_DETAIL.dwParentProcessId");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, dwAppType) == 12,
                      "CORVANE_PROCESS_DETAIL.dwAppType");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, dwFlags) == 16,
                      "CORVANE_PROCESS_DETAIL.dwFlags");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_DETAIL, dwFlagsKnown) == 20,
                      "CORVANE_PROCESS_DETAIL.dwFlagsKnown");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_REMOTE_OPEN, pszPath) == 0, "CORVANE_REMOTE_OPEN.pszPath");

/*
 * DetectFileUsedExW (ordinal 3): one survey of what uses `pszPath`.
 *
 * Scope. pszPath names a drive (L"D", L"D:", L"D:\\", L"\\\\?\\D:\\"), meaning every
 * use on that volume; a folder, meaning uses at or below it; or a file,
 * meaning that file. Any length up to the platform's (32,763 units once
 * normalised, 32,767 as given), any Unicode; paths are compared ordinal and
 * without regard to case. `.`, `..` and forward slashes are normalised with
 * GetFullPathNameW, as the platform's file calls would (also after a
 * \\?\ prefix, which is taken off). A subst letter is a folder scope of
 * its target. A network path (L"\\\\server\\share", L"\\\\server\\share\\dir",
 * L"\\\\?\\UNC\\server\\share\\dir") is a folder or file on that share, matched
 * as a network drive of the share is (below); an elevated host, which does
 * not see the drive letters that the user mapped, can ask this way. Asking
 * whether it exists waits for the redirector, on the caller's thread.
 * Relative and drive-relative paths (L"x\\y", L"D:x", L"\\x") are refused,
 * because the current directory is process-wide, and so are device paths
 * and network paths without a server and a share. Every path in the result
 * is in drive-letter form under the letter the host named (upper case), or
 * under the network path for one (L"\\\\server\\share\\dir\\f.txt"), the
 * scope's part of it as the host wrote it. A folder or file scope is also matched by its final name (after
 * junctions, symbolic links and mount points, with long names for short
 * ones: GetFinalPathNameByHandleW of the scope opened for its attributes
 * only, without recalling a cloud file), and what lies below it is reported
 * under the host's spelling. A handle named with a short (8.3) component
 * (C:\Users\JOHNSM~1\f.txt) on the scope's volume is compared in its long
 * form, which the file system gives of the handle itself
 * (FileNormalizedNameInformation, bounded by the query time-out); one whose
 * long form is refused counts in cUnresolved, one whose query hangs in
 * cTimedOut. Names without such a component, such as Office's ~$a.docx,
 * are not asked. A path may end in a stream (D:\f.txt:s, a
 * stream of a file or folder is at it); the default data stream and a
 * folder's index (::$DATA, :$I30:$INDEX_ALLOCATION) are reported as the
 * file or folder itself.
 *
 * Volume identity. Which volume a handle's file is on is decided by the
 * platform's names of it (\??\X:\..., X:\..., \Device\HarddiskVolumeN\...),
 * with the drive letters' devices read once per run (QueryDosDeviceW) and the
 * volumes' mount points (FindFirstVolumeW, GetVolumePathNamesForVolumeNameW),
 * never by volume serial: two volumes with one serial stay apart, and a
 * volume mounted in a folder is found under either path. A volume mounted
 * in a folder at or below a folder scope is in the scope, whole, reported
 * under its mount folder (deleting or moving the folder would go into it).
 * On a network drive or a network path, files are matched by the share
 * (\Device\Mup\server\share\..., \Device\Mup\;LanmanRedirector\;Z:...\server\share\...,
 * \??\UNC\server\share\..., \\server\share\..., and the letters of network drives
 * of it); network files are never on a local scope, nor local ones on a
 * network scope. A name of the scope's share under another name of its
 * server (a full name, an address), and for a network scope a name under a
 * DFS namespace, or any other share when the scope lies under one (the
 * DFS client's cache, NetDfsGetClientInfo, says which), may be the scope's
 * files: it counts in cUnresolved. Other shares are elsewhere. A network
 * scope on this machine's own server (localhost, 127.0.0.1, the computer's
 * NetBIOS, DNS host or full DNS name) has local names too, which cannot be
 * told from it: those count in cUnresolved as well.
 *
 * What is examined. Every handle of the system's handle snapshot (full-width
 * values and process ids) that is a file: an open file or directory (the
 * current directory included), or the volume itself, reported as the drive
 * root with CORVANE_KIND_VOLUME. The idle process (0) is passed over. The
 * system process (4), whose handles are the kernel's, is examined like any
 * other where the platform allows it; where it refuses, it is listed in
 * pUnseen as protected and its file handles are counted in
 * cKernelFileHandles (CORVANE_INCOMPLETE_KERNEL). The calling process is
 * examined like any other: its own files, image and DLLs in the scope appear
 * in the result under its own pid. In the calling process, file handles that
 * grant no access at all are passed over
 * too: the library's own duplicates of other processes' handles are made so,
 * and a run overlapping or nested in this one must not list them as the
 * host's. Each name query is bounded by the query time-out
 * (dwQueryTimeoutMs: 0 means 200 ms; otherwise 10 to 10,000 ms). Unless
 * CORVANE_FLAG_NO_FOLDERS is set, the shell's folder windows showing a
 * folder in the scope are listed too.
 *
 * Privileges. SeDebugPrivilege is enabled for the run, on a token of the
 * run's own thread, when the process token holds it (fDebugPrivilege says
 * whether it was); the process token is never changed, and overlapping runs
 * do not disturb each other. A missing privilege never fails the run:
 * pUnseen lists, with its Win32 error, every process that holds file
 * handles but could not be opened or whose handles could not be duplicated
 * (fProtected marks a protected process, which no program can examine). A
 * process that ended after the snapshot is absent, not unseen.
 *
 * Honest counts. cHandles: the snapshot's entries. cFileHandles: file
 * handles examined (pipes, sockets and consoles included). cNotDuplicated:
 * handles of opened processes that could not be duplicated; each such
 * process is in pUnseen with the error, and a handle closed since the
 * snapshot counts nowhere. cTimedOut: name
 * queries ended by the time-out, and 1 more when the folder walk had not
 * finished one time-out after the handles (its windows are then missing).
 * cUnresolved: file handles whose path could not be learnt, also those
 * not asked at all because hung queries had already cost the process a few
 * worker threads that could not be ended safely. Only handles not
 * shown to be on another device or volume count in cTimedOut and
 * cUnresolved. cModulesUnread: processes whose image, modules or memory
 * could not be read whole (see the lockers above; 0 under
 * CORVANE_FLAG_HANDLES_ONLY). With all of them 0 and pUnseen empty, "nothing
 * found" means free; otherwise it means "nothing seen".
 *
 * Version 2: who the holders are, and why an answer is incomplete.
 *   - Identity. Start time, parent and session come from one process
 *     snapshot per run (SystemProcessInformation), which needs no open. The
 *     run keeps each process handle it opens until it ends, so that no pid
 *     it reports is reused meanwhile; a process first opened after the
 *     snapshot whose start time differs from the snapshot's has ended and
 *     another has its pid: it is absent, never listed under the other's
 *     name. dwParentProcessId is the creator at start: it may have ended,
 *     and its pid may be another process's now.
 *   - pszAppName: the image's FileDescription (its version resource, in the
 *     user's UI language where it has a table for it, read with plain file
 *     reads bounded by the query time-out), else the title of its main
 *     window (InternalGetWindowText, which sends no message), else the image
 *     name. pszUserName: DOMAIN\user from the terminal services' process
 *     list, else from its token; empty when neither answers. Services: the
 *     running Win32 services of the service manager hosted by the process.
 *     dwAppType: critical, else service, else the shell, else main window,
 *     else other window, else console (by the image's subsystem), else
 *     unknown. A detail that cannot be read is empty, 0 or unknown
 *     (dwFlagsKnown); reading details never fails the run.
 *   - pUseDetails: the number of handles behind each use and the OR of
 *     their granted access (a read-only sharer has no FILE_WRITE_DATA,
 *     FILE_APPEND_DATA or DELETE); 0 and 0 for uses without a handle.
 *   - CORVANE_KIND_OPEN (file scopes): the file system's own list of the
 *     file's openers (FileProcessIdsUsingFileInformation), asked once per
 *     run through a handle opened for reading attributes only and bounded by
 *     the query time-out. It names the process recorded for each open (the
 *     opener, which may have handed the handle on); a pid that the run's
 *     process snapshot does not list is dropped, and each other process not
 *     already listed gets the scope with CORVANE_KIND_OPEN alone. KIND_OPEN
 *     alone is no handle: there is nothing of that process to close. A file
 *     system that refuses the question is no error.
 *   - dwIncomplete: CORVANE_INCOMPLETE_UNSEEN and _PROTECTED follow pUnseen;
 *     _TIMED_OUT, _UNRESOLVED, _NOT_DUPLICATED and _MODULES_UNREAD their
 *     counts; _FOLDERS the folder walk given up (counted in cTimedOut as
 *     well, for version-1 hosts); _KERNEL cKernelFileHandles not 0, but for
 *     a file scope whose openers the file system listed. For folder and
 *     volume scopes _KERNEL is information: the kernel's own handles (the
 *     paging file, the file system's metadata) are there on every system
 *     volume and cannot be closed by any program. _DISKS: see "Whole
 *     disk" below.
 *   - pRemoteOpens: the files of the scope that other machines hold open
 *     through this machine's server (NetSessionEnum for the clients, then
 *     NetFileEnum level 3 per client with the scope's local path as the
 *     base path), read once per run. No server running is no gap. When the
 *     server refuses the lists (the caller is not an administrator),
 *     CORVANE_INCOMPLETE_REMOTE is set where other machines may have files
 *     of the scope open: on a fixed volume, whose root is an administrative
 *     share while the server runs, and elsewhere when NetShareCheck (which
 *     needs no privilege) says that a share of this machine lies on the
 *     scope's drive: it is asked for the scope, each folder above it and
 *     the drive.
 *
 * Whole disk (CORVANE_FLAG_WHOLE_DISK), for a host that ejects a device: a
 * stick with two partitions is busy if either one is. The disks are those
 * that hold the scope's volume (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS; each
 * disk number N resolved with QueryDosDeviceW(L"PhysicalDriveN"), whose
 * \Device\HarddiskN\DRm may carry another number). The scope becomes every
 * volume of the system (FindFirstVolumeW, FindNextVolumeW) with an extent
 * on one of those disks, each as a whole, and the disks' own devices. Uses
 * are reported under each volume's drive letter (X:\..., its first letter
 * in alphabetical order, the host's letter for the scope's own volume), or
 * under its volume name (\\?\Volume{...}\...) when it has no letter; a
 * handle to a disk itself as \\.\PhysicalDriveN with CORVANE_KIND_VOLUME.
 * When the scope's volume does not answer the query, or names no extent
 * (no disk below it: a network, optical, RAM or virtual drive; or it
 * refused), the run surveys
 * the scope as without the flag and sets CORVANE_INCOMPLETE_DISKS, so that
 * "nothing found" never reads as a free device; so does another volume
 * that could not be opened or asked for a reason other than having no
 * disk or no medium. The flag and the bit are published together: a host
 * that can set the one knows the other. ReleaseFileUsersW refuses the flag
 * (E_INVALIDARG).
 *
 * Ownership. *ppResult is set to NULL at entry and is non-NULL only on S_OK:
 * one block owned by the library, freed by FreeDetectResult alone (on any
 * thread). Strings are never NULL; an array is NULL exactly when its count is
 * 0. Processes are sorted by image name and then pid; each one's uses by
 * path (without regard to case), one entry per path with all its kinds.
 * Two handles' paths that differ only in case are one entry when they name
 * one file (the same file id on the same volume, asked of the two handles
 * only for such a pair) and two, in ordinal order, when they name two
 * files (A.txt and a.txt in a case-sensitive folder) or the file of one
 * cannot be asked. Image paths and names come
 * from QueryFullProcessImageNameW (empty when it could not be read).
 *
 * Progress and cancel. pfnProgress (may be NULL) is called on the calling
 * thread only, never after the call returns, with no lock of the library
 * held: after each further 1% and at most 100 ms apart while the run waits.
 * uDone never decreases; uTotal is at least 1 and covers every phase. It must
 * return normally: no C++ exception, no SEH exception and no longjmp may
 * leave it (the run's threads, handles and token would be left behind). It
 * may call DetectFileUsedExW again (the nested run works).
 * Returning FALSE stops the run within one query time-out.
 *
 * Debugger output. None at all, unless CORVANE_FLAG_TRACE is set: then one
 * line per examined handle, for diagnosis (no format that hosts may parse).
 *
 * Threading. Runs may overlap freely on any threads. The calling thread's COM
 * state is never touched: the shell walk runs on a library thread in the
 * multithreaded apartment, which holds a reference to this DLL while it runs,
 * so a walk that hangs can neither hold the run nor make unloading unsafe.
 * Must not be called under the loader lock (from DllMain or a TLS callback):
 * the run starts and waits for threads.
 *
 * Nothing left behind. When the call returns, with S_OK or an error, every
 * thread of the run has ended (a folder walk that finished is joined) and
 * all it took is given back, but the result block. Two exceptions. One
 * worker thread of the process may stay idle for the next run: it holds no
 * handle and no memory of the library, only its stack and a reference to
 * this DLL, and leaves about 2 s after the last run that used it, so the DLL
 * stays mapped that long after the host's last FreeLibrary. And a
 * thread given up at its time-out. A folder walk still running one time-out
 * after the handles (or after the run failed) is counted in cTimedOut on
 * S_OK, and frees its state and its reference to this DLL when it ends. A
 * name-query worker whose query outlived the time-out is terminated while it
 * waits in the kernel (the system keeps a little of a terminated thread) or,
 * anywhere else, given up: it leaves by itself once its query returns, and
 * what it held is freed once it has ended. Its query counts in cTimedOut.
 *
 * Returns:
 *   S_OK
 *   E_POINTER      ppResult is NULL
 *   E_INVALIDARG   pszPath NULL, empty, relative, drive-relative, a device
 *                  path, or a network path without a server and a share; a
 *                  wrong cbSize; unknown flags; a time-out out of range
 *   HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)  a path too long
 *   HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND or ERROR_FILE_NOT_FOUND)  a
 *                  scope that does not exist (a bare drive needs only its
 *                  volume); other Win32 errors of its lookup likewise
 *   HRESULT_FROM_WIN32(ERROR_CANCELLED)  pfnProgress returned FALSE
 *   E_OUTOFMEMORY  nothing is leaked
 *   another error  no handle snapshot, or the file type could not be
 *                  learnt: never S_OK with nothing seen
 * No C++ exception leaves the call.
 *
 * FreeDetectResult (ordinal 4): frees a result of DetectFileUsedExW; NULL is
 * fine; any thread.
 */
CORVANE_API HRESULT WINAPI DetectFileUsedExW(LPCWSTR pszPath, const CORVANE_OPTIONS* pOptions,
                                             CORVANE_RESULT** ppResult);
CORVANE_API void WINAPI FreeDetectResult(CORVANE_RESULT* pResult);

typedef HRESULT(WINAPI* PFN_DETECTFILEUSEDEXW)(LPCWSTR, const CORVANE_OPTIONS*, CORVANE_RESULT**);
typedef void(WINAPI* PFN_FREEDETECTRESULT)(CORVANE_RESULT*);

/* ------------------------------------------------------------------------
 * Freeing a scope: ReleaseFileUsersW (ordinal 5) and FreeReleaseResult
 * (ordinal 6). WINAPI (stdcall), undecorated in both widths.
 *
 * Freeing can lose a person's work or corrupt a file. The steps escalate;
 * a host asks for each one, and should confirm the risky ones with the
 * person first (from a CORVANE_RELEASE_PLAN_ONLY call).
 * ------------------------------------------------------------------------ */

/* dwSteps bits. The steps run in the order of their bits. */
#define CORVANE_RELEASE_FOLDERS 0x01       /* close the shell's folder windows showing the scope */
#define CORVANE_RELEASE_ASK 0x02           /* ask holders with windows to close (WM_CLOSE) */
#define CORVANE_RELEASE_STOP_SERVICES 0x04 /* stop services that hold the scope (needs rights) */
#define CORVANE_RELEASE_END 0x08           /* end holders that were asked and did not let go */
#define CORVANE_RELEASE_CLOSE_HANDLES \
  0x10 /* close the in-scope handles inside holders; may corrupt data */
#define CORVANE_RELEASE_REMOTE 0x20 /* close other machines' opens of the scope */
#define CORVANE_RELEASE_OTHER_USERS                                                            \
  0x40                                 /* allow steps on processes of other users and sessions \
                                        */
#define CORVANE_RELEASE_PLAN_ONLY 0x80 /* do nothing: return the actions that would be taken */

/* dwOutcome of an action. */
#define CORVANE_OUTCOME_PLANNED 1   /* PLAN_ONLY: would be taken */
#define CORVANE_OUTCOME_DONE 2      /* taken, and the holder let go of the scope */
#define CORVANE_OUTCOME_REFUSED 3   /* never taken; dwError holds a CORVANE_REFUSED_* reason */
#define CORVANE_OUTCOME_FAILED 4    /* taken without effect; dwError holds the Win32 error */
#define CORVANE_OUTCOME_NOT_ASKED 5 /* ASK: the holder has no window to ask */

/* dwError of a REFUSED action: why the library would not act. */
#define CORVANE_REFUSED_SELF 1     /* the calling process, an ancestor of it, or its console host */
#define CORVANE_REFUSED_CRITICAL 2 /* a critical process: ending it stops the machine */
#define CORVANE_REFUSED_PROTECTED 3 /* a protected process */
#define CORVANE_REFUSED_SHELL 4     /* the shell: CORVANE_RELEASE_FOLDERS is its step */
#define CORVANE_REFUSED_OPEN_ONLY 5 /* known only through CORVANE_KIND_OPEN */
#define CORVANE_REFUSED_OTHER_USER                              \
  6 /* another user's or session's process, without OTHER_USERS \
     */
#define CORVANE_REFUSED_PID_REUSED                              \
  7 /* a target whose start time is not that of the process now \
     */
#define CORVANE_REFUSED_NOT_NAMED \
  8 /* not in pTargets: END of a holder that could not be asked; FOLDERS */
#define CORVANE_REFUSED_MODAL \
  9 /* END of a holder showing a modal dialog (it may be asking to save) */
#define CORVANE_REFUSED_SERVICE 10 /* END or CLOSE_HANDLES of a process that hosts a service */
#define CORVANE_REFUSED_SHARED_HOST                                                                \
  11                                     /* STOP_SERVICES of a process that hosts several services \
                                          */
#define CORVANE_REFUSED_NO_SERVICE 12    /* STOP_SERVICES of a process that hosts no service */
#define CORVANE_REFUSED_NOT_STOPPABLE 13 /* a service that does not accept stop */

#pragma pack(push, 8)

/* A process's identity: its id alone may be reused once it has ended. */
typedef struct CORVANE_PROCESS_KEY {
  DWORD dwProcessId;
  FILETIME ftStartTime; /* creation time (GetProcessTimes), UTC */
} CORVANE_PROCESS_KEY;

typedef struct CORVANE_RELEASE_OPTIONS {
  DWORD cbSize;
  DWORD dwSteps;                       /* CORVANE_RELEASE_* bits */
  DWORD dwWaitMs;                      /* per step; 0: 5,000; at most 60,000 */
  const CORVANE_PROCESS_KEY* pTargets; /* only these holders; NULL: every holder */
  ULONG cTargets;
  const LPCWSTR* ppszServices; /* services the host names for STOP_SERVICES */
  ULONG cServices;
  const CORVANE_OPTIONS* pSurvey;       /* flags and time-out of the surveys; may be NULL */
  CORVANE_PROGRESS_ROUTINE pfnProgress; /* may be NULL; FALSE cancels */
  PVOID pvContext;
} CORVANE_RELEASE_OPTIONS;

typedef struct CORVANE_RELEASE_ACTION {
  CORVANE_PROCESS_KEY key; /* zero for remote opens and folder windows */
  DWORD dwStep;            /* one CORVANE_RELEASE_* step bit */
  DWORD dwOutcome;         /* CORVANE_OUTCOME_* */
  DWORD dwError;     /* FAILED: the Win32 error; REFUSED: a CORVANE_REFUSED_* reason; else 0 */
  DWORD dwRemoteId;  /* REMOTE: the server's id of the open; else 0 */
  LPCWSTR pszTarget; /* the window title, service, path or remote path acted on; never NULL */
} CORVANE_RELEASE_ACTION;

typedef struct CORVANE_RELEASE_RESULT {
  DWORD cbSize; /* set by the library */
  ULONG cActions;
  const CORVANE_RELEASE_ACTION* pActions; /* in the order taken; NULL exactly when cActions is 0 */
  const CORVANE_RESULT* pRemaining;       /* a survey after the last step; may be NULL (below) */
} CORVANE_RELEASE_RESULT;

#pragma pack(pop)

#if defined(_WIN64)
#define CORVANE_RELEASE_OPTIONS_V1_SIZE 72
#define CORVANE_RELEASE_RESULT_V1_SIZE 24
#else
#define CORVANE_RELEASE_OPTIONS_V1_SIZE 40
#define CORVANE_RELEASE_RESULT_V1_SIZE 16
#endif

CORVANE_STATIC_ASSERT(sizeof(CORVANE_PROCESS_KEY) == 12, "CORVANE_PROCESS_KEY size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS_KEY, ftStartTime) == 4,
                      "CORVANE_PROCESS_KEY.ftStartTime");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, dwSteps) == 4,
                      "CORVANE_RELEASE_OPTIONS.dwSteps");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, dwWaitMs) == 8,
                      "CORVANE_RELEASE_OPTIONS.dwWaitMs");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_ACTION, dwStep) == 12,
                      "CORVANE_RELEASE_ACTION.dwStep");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_ACTION, dwOutcome) == 16,
                      "CORVANE_RELEASE_ACTION.dwOutcome");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_ACTION, dwError) == 20,
                      "CORVANE_RELEASE_ACTION.dwError");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_ACTION, dwRemoteId) == 24,
                      "CORVANE_RELEASE_ACTION.dwRemoteId");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_RESULT, cActions) == 4,
                      "CORVANE_RELEASE_RESULT.cActions");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_RESULT, pActions) == 8,
                      "CORVANE_RELEASE_RESULT.pActions");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RELEASE_OPTIONS) == CORVANE_RELEASE_OPTIONS_V1_SIZE,
                      "CORVANE_RELEASE_OPTIONS_V1_SIZE");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RELEASE_RESULT) == CORVANE_RELEASE_RESULT_V1_SIZE,
                      "CORVANE_RELEASE_RESULT_V1_SIZE");
#if defined(_WIN64)
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, pTargets) == 16,
                      "CORVANE_RELEASE_OPTIONS.pTargets");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, cTargets) == 24,
                      "CORVANE_RELEASE_OPTIONS.cTargets");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, ppszServices) == 32,
                      "CORVANE_RELEASE_OPTIONS.ppszServices");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, cServices) == 40,
                      "CORVANE_RELEASE_OPTIONS.cServices");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, pSurvey) == 48,
                      "CORVANE_RELEASE_OPTIONS.pSurvey");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, pfnProgress) == 56,
                      "CORVANE_RELEASE_OPTIONS.pfnProgress");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, pvContext) == 64,
                      "CORVANE_RELEASE_OPTIONS.pvContext");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RELEASE_OPTIONS) == 72, "CORVANE_RELEASE_OPTIONS size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_ACTION, pszTarget) == 32,
                      "CORVANE_RELEASE_ACTION.pszTarget");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RELEASE_ACTION) == 40, "CORVANE_RELEASE_ACTION size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_RESULT, pRemaining) == 16,
                      "CORVANE_RELEASE_RESULT.pRemaining");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RELEASE_RESULT) == 24, "CORVANE_RELEASE_RESULT size");
#else
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, pTargets) == 12,
                      "CORVANE_RELEASE_OPTIONS.pTargets");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, cTargets) == 16,
                      "CORVANE_RELEASE_OPTIONS.cTargets");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, ppszServices) == 20,
                      "CORVANE_RELEASE_OPTIONS.ppszServices");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, cServices) == 24,
                      "CORVANE_RELEASE_OPTIONS.cServices");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, pSurvey) == 28,
                      "CORVANE_RELEASE_OPTIONS.pSurvey");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, pfnProgress) == 32,
                      "CORVANE_RELEASE_OPTIONS.pfnProgress");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_OPTIONS, pvContext) == 36,
                      "CORVANE_RELEASE_OPTIONS.pvContext");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RELEASE_OPTIONS) == 40, "CORVANE_RELEASE_OPTIONS size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_ACTION, pszTarget) == 28,
                      "CORVANE_RELEASE_ACTION.pszTarget");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RELEASE_ACTION) == 32, "CORVANE_RELEASE_ACTION size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RELEASE_RESULT, pRemaining) == 12,
                      "CORVANE_RELEASE_RESULT.pRemaining");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RELEASE_RESULT) == 16, "CORVANE_RELEASE_RESULT size");
#endif

/*
 * ReleaseFileUsersW (ordinal 5): frees `pszPath` from its users, in the steps
 * that pOptions->dwSteps asks for.
 *
 * Scope, bad input and versions as for DetectFileUsedExW: the same scope
 * rules and HRESULTs; pOptions->cbSize a published size
 * (CORVANE_RELEASE_OPTIONS_V1_SIZE), pOptions NULL or zero-filled meaning no
 * step at all (a survey only); unknown step bits, a dwWaitMs above 60,000, a
 * NULL pTargets or ppszServices with a nonzero count, a NULL service name
 * and a wrong pSurvey (as DetectFileUsedExW would refuse it, or with
 * CORVANE_FLAG_WHOLE_DISK) give E_INVALIDARG. pSurvey's pfnProgress and
 * pvContext are not used.
 *
 * Survey, then steps. The call surveys the scope as DetectFileUsedExW would
 * (lockers and folder windows unless pSurvey says otherwise), then applies
 * the steps in the order of their bits. A step goes only to the holders that
 * still hold the scope after the previous step and its wait. After a step
 * it waits on the process handles of the holders it acted on, surveying
 * again at most every 250 ms, until the scope is free, those holders have let
 * go, or dwWaitMs (0: 5,000 ms) has passed; it stops once the scope is free.
 * Each holder is opened once per call and that handle kept, so its id cannot
 * be reused meanwhile. A holder's key (CORVANE_RELEASE_ACTION.key) is its
 * pid and the start time the survey gives (pProcessDetails[].ftStartTime);
 * a holder whose id belongs to another process by the time it is opened is
 * REFUSED (CORVANE_REFUSED_PID_REUSED) for every step.
 *
 * Targets. With pTargets, only those holders are acted on. A target whose
 * start time is not that of the process that has its id now is REFUSED
 * (CORVANE_REFUSED_PID_REUSED), once, under the first step asked for.
 *
 * CORVANE_RELEASE_PLAN_ONLY: one survey, and the actions of every step asked
 * for with outcome PLANNED (or REFUSED); nothing is touched. A plan cannot
 * know what holders do when asked: END is PLANNED for each holder it would
 * end if that holder did not let go.
 *
 * Rights. The steps run with the caller's own rights; the library never
 * enables SeDebugPrivilege for them (the surveys enable it as
 * DetectFileUsedExW does, on a token of their own thread). A process of
 * another user or another session is REFUSED for ASK, END and
 * CLOSE_HANDLES unless CORVANE_RELEASE_OTHER_USERS is set; a process whose
 * user cannot be read counts as another user's.
 *
 * Refused, always (each with its CORVANE_REFUSED_* reason), for every step
 * but FOLDERS: the calling process, its ancestors and its console host; the
 * critical processes (the system process, csrss, smss, wininit, services and
 * lsass by name, and any process marked critical, or whose mark cannot be
 * read); protected processes; the shell (the process of the shell's window
 * and of its taskbar); a holder known only through CORVANE_KIND_OPEN. These
 * refusals protect the machine from its host: the platform itself may allow
 * what is refused here.
 *
 * The steps.
 *   FOLDERS        closes (IWebBrowserApp::Quit) the shell's folder windows
 *                  that show a folder in the scope, through the window
 *                  collection that DetectFileUsedExW reads, on a library
 *                  thread in the multithreaded apartment. One action per
 *                  window, the folder's path as its target. The windows
 *                  belong to the shell, not to a holder a host can name:
 *                  with pTargets none is closed, and each is REFUSED
 *                  (CORVANE_REFUSED_NOT_NAMED); a host that wants them
 *                  closed asks for FOLDERS in a call without pTargets.
 *   ASK            posts WM_CLOSE to each unowned, visible, enabled top-level
 *                  window of the holder, as a person closing it would: one
 *                  action per window, its title (InternalGetWindowText) as
 *                  the target. A program may ask its user to save, or refuse:
 *                  a holder that still holds the scope after the wait is
 *                  FAILED with ERROR_TIMEOUT. A holder without such a window
 *                  is NOT_ASKED. Nothing is attached to, injected into or
 *                  written into another process.
 *   STOP_SERVICES  stops (ControlServiceExW, SERVICE_CONTROL_STOP with a
 *                  planned stop reason) the one service of a holder that
 *                  hosts exactly one, and the services named in
 *                  ppszServices, when they accept stop. A holder hosting
 *                  several services is REFUSED (CORVANE_REFUSED_SHARED_HOST):
 *                  a shared host runs unrelated services, and ending one can
 *                  start the service manager's recovery actions.
 *   END            ends (TerminateProcess, exit code 1) a holder that was
 *                  asked and did not let go, or one that could not be asked
 *                  (no window) and that the host named in pTargets; others
 *                  are REFUSED (CORVANE_REFUSED_NOT_NAMED). A holder showing
 *                  a modal dialog (a disabled top-level window, or a dialog
 *                  box) is ended only when one of its windows is hung
 *                  (IsHungAppWindow): a program ended in the middle of "Save
 *                  changes?" can lose or corrupt the file. A process hosting
 *                  a service is never ended (stop the service).
 *   CLOSE_HANDLES  closes the holder's handles that name the scope (FILE,
 *                  DIRECTORY and VOLUME uses): it suspends the holder's
 *                  threads, checks each handle value against the object that
 *                  the survey saw (CompareObjectHandles where the system has
 *                  it, Windows 10 on; else the volume serial and file id),
 *                  closes it with DuplicateHandle(DUPLICATE_CLOSE_SOURCE) and
 *                  resumes the threads. One action per handle, its path as
 *                  the target; a value that now names another object is
 *                  FAILED with ERROR_INVALID_HANDLE and left alone. Images,
 *                  modules and mapped views cannot be closed: FAILED with
 *                  ERROR_NOT_SUPPORTED. Refused for service hosts and the
 *                  shell.
 *                  DANGER: handle values are reused, usually the lowest free
 *                  one first. The program's next open may get the closed
 *                  value, and its code, which still believes it holds the old
 *                  file, may then read or write another file. Unsaved data of
 *                  the closed file is lost. Use it only for a program that
 *                  will be ended or restarted soon.
 *   REMOTE         closes other machines' opens of files in the scope that
 *                  the survey lists (pRemoteOpens), each one listed again
 *                  (NetFileEnum) and matched by id, path and user just before
 *                  its close (NetFileClose): one action per open, its path as
 *                  the target and its id in dwRemoteId; an id that names
 *                  another open by then is FAILED with ERROR_NOT_FOUND and
 *                  left alone. When the survey could not list them
 *                  (CORVANE_INCOMPLETE_REMOTE) one action FAILED with
 *                  ERROR_ACCESS_DENIED says so. The client's cached writes
 *                  are lost.
 *
 * Progress and cancel as for DetectFileUsedExW, over the whole call, except
 * that a step in progress is finished first (no half-closed handle list);
 * a cancel gives HRESULT_FROM_WIN32(ERROR_CANCELLED).
 *
 * Ownership. *ppResult is NULL at entry. Once any action has been attempted
 * it is set whatever the HRESULT, so that a host always knows what was
 * done: after a cancel, or after memory ran out following an END (then
 * pRemaining may be NULL). A PLAN_ONLY call, and a successful one, set it
 * too. When nothing was attempted, an error leaves it NULL. The result is
 * one block owned by the library, pRemaining included, freed by
 * FreeReleaseResult alone, on any thread. pRemaining is the survey after
 * the last step (for PLAN_ONLY, the only survey): what still uses the scope.
 *
 * Returns S_OK when every step asked for ran (whatever their outcomes: read
 * the actions and pRemaining), or the HRESULTs of DetectFileUsedExW. No C++
 * exception leaves the call. Must not be called under the loader lock.
 * Writes no debugger output.
 *
 * FreeReleaseResult (ordinal 6): frees a result of ReleaseFileUsersW; NULL
 * is fine; any thread.
 */
CORVANE_API HRESULT WINAPI ReleaseFileUsersW(LPCWSTR pszPath,
                                             const CORVANE_RELEASE_OPTIONS* pOptions,
                                             CORVANE_RELEASE_RESULT** ppResult);
CORVANE_API void WINAPI FreeReleaseResult(CORVANE_RELEASE_RESULT* pResult);

typedef HRESULT(WINAPI* PFN_RELEASEFILEUSERSW)(LPCWSTR, const CORVANE_RELEASE_OPTIONS*,
                                               CORVANE_RELEASE_RESULT**);
typedef void(WINAPI* PFN_FREERELEASERESULT)(CORVANE_RELEASE_RESULT*);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_DETECT_CORVANE_H_ */
