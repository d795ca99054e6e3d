/*
 * Corvane.dll: what keeps a drive busy.
 *
 * One call of DetectFileUsed reports, for the drive of a path, every process
 * that holds a file open on that drive and every open folder window of the
 * desktop shell that shows a folder on it. The findings are singly linked
 * lists whose first records belong to the host; FreeAllocBuff frees every
 * record that the library added to them.
 *
 * Compiles as C and as C++. Link with Corvane's import library, or look the
 * functions up with GetProcAddress by name or by ordinal (DetectFileUsed 1,
 * FreeAllocBuff 2). Both use the WINAPI (stdcall) convention.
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
#if defined(__cplusplus)
#define CORVANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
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
 * file as the scope; what could not be seen is counted and listed.
 * (Declarations of the contract; each part's behaviour is documented where
 * it is built.)
 * ------------------------------------------------------------------------ */

/* dwKinds bits: what ties a process to a path. Hosts ignore bits they do not know. */
#define CORVANE_KIND_FILE 0x01      /* an open handle to a file */
#define CORVANE_KIND_DIRECTORY 0x02 /* an open handle to a directory, the current directory included */
#define CORVANE_KIND_IMAGE 0x04     /* the process's executable */
#define CORVANE_KIND_MODULE 0x08    /* a loaded DLL */
#define CORVANE_KIND_MAPPED 0x10    /* a mapped view or a file-backed section */
#define CORVANE_KIND_VOLUME 0x20    /* an open handle to the volume itself (\\.\D:), reported as the drive root */

#define CORVANE_FLAG_NO_FOLDERS 0x1   /* skip the shell's folder windows */
#define CORVANE_FLAG_HANDLES_ONLY 0x2 /* skip images, modules and mapped views */
#define CORVANE_FLAG_TRACE 0x4        /* one debugger line per examined handle, for diagnosis */

#include <pshpack8.h>

typedef struct CORVANE_USE {
  LPCWSTR pszPath; /* drive-letter path, under the letter the host named */
  DWORD dwKinds;   /* CORVANE_KIND_* bits */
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
} CORVANE_RESULT;

typedef BOOL(CALLBACK* CORVANE_PROGRESS_ROUTINE)(ULONG uDone, ULONG uTotal, PVOID pvContext);

typedef struct CORVANE_OPTIONS {
  DWORD cbSize;
  DWORD dwFlags;          /* CORVANE_FLAG_* bits */
  DWORD dwQueryTimeoutMs; /* 0: 200 ms; otherwise 10 to 10,000 */
  CORVANE_PROGRESS_ROUTINE pfnProgress; /* may be NULL; FALSE cancels */
  PVOID pvContext;
} CORVANE_OPTIONS;

#include <poppack.h>

#define CORVANE_OPTIONS_V1_SIZE sizeof(CORVANE_OPTIONS)

#if defined(_WIN64)
CORVANE_STATIC_ASSERT(sizeof(CORVANE_USE) == 16, "CORVANE_USE size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_USE, dwKinds) == 8, "CORVANE_USE.dwKinds");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_PROCESS) == 40, "CORVANE_PROCESS size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pszImagePath) == 8, "CORVANE_PROCESS.pszImagePath");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pszImageName) == 16, "CORVANE_PROCESS.pszImageName");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, cUses) == 24, "CORVANE_PROCESS.cUses");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pUses) == 32, "CORVANE_PROCESS.pUses");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_UNSEEN) == 24, "CORVANE_UNSEEN size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_UNSEEN, pszImageName) == 16, "CORVANE_UNSEEN.pszImageName");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_OPTIONS) == 32, "CORVANE_OPTIONS size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_OPTIONS, pfnProgress) == 16, "CORVANE_OPTIONS.pfnProgress");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_OPTIONS, pvContext) == 24, "CORVANE_OPTIONS.pvContext");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RESULT) == 80, "CORVANE_RESULT size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pProcesses) == 8, "CORVANE_RESULT.pProcesses");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cFolders) == 16, "CORVANE_RESULT.cFolders");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, ppszFolders) == 24, "CORVANE_RESULT.ppszFolders");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cUnseen) == 32, "CORVANE_RESULT.cUnseen");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pUnseen) == 40, "CORVANE_RESULT.pUnseen");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cHandles) == 48, "CORVANE_RESULT.cHandles");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cModulesUnread) == 68, "CORVANE_RESULT.cModulesUnread");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, fDebugPrivilege) == 72, "CORVANE_RESULT.fDebugPrivilege");
#else
CORVANE_STATIC_ASSERT(sizeof(CORVANE_USE) == 8, "CORVANE_USE size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_USE, dwKinds) == 4, "CORVANE_USE.dwKinds");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_PROCESS) == 24, "CORVANE_PROCESS size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pszImagePath) == 8, "CORVANE_PROCESS.pszImagePath");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pszImageName) == 12, "CORVANE_PROCESS.pszImageName");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, cUses) == 16, "CORVANE_PROCESS.cUses");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_PROCESS, pUses) == 20, "CORVANE_PROCESS.pUses");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_UNSEEN) == 16, "CORVANE_UNSEEN size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_UNSEEN, pszImageName) == 12, "CORVANE_UNSEEN.pszImageName");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_OPTIONS) == 20, "CORVANE_OPTIONS size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_OPTIONS, pfnProgress) == 12, "CORVANE_OPTIONS.pfnProgress");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_OPTIONS, pvContext) == 16, "CORVANE_OPTIONS.pvContext");
CORVANE_STATIC_ASSERT(sizeof(CORVANE_RESULT) == 56, "CORVANE_RESULT size");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pProcesses) == 8, "CORVANE_RESULT.pProcesses");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cFolders) == 12, "CORVANE_RESULT.cFolders");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, ppszFolders) == 16, "CORVANE_RESULT.ppszFolders");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cUnseen) == 20, "CORVANE_RESULT.cUnseen");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, pUnseen) == 24, "CORVANE_RESULT.pUnseen");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cHandles) == 28, "CORVANE_RESULT.cHandles");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, cModulesUnread) == 48, "CORVANE_RESULT.cModulesUnread");
CORVANE_STATIC_ASSERT(offsetof(CORVANE_RESULT, fDebugPrivilege) == 52, "CORVANE_RESULT.fDebugPrivilege");
#endif

/*
 * DetectFileUsedExW (ordinal 3): one survey of what uses `pszPath`.
 * FreeDetectResult (ordinal 4): frees a result of DetectFileUsedExW; NULL is
 * fine; any thread.
 */
CORVANE_API HRESULT WINAPI DetectFileUsedExW(LPCWSTR pszPath, const CORVANE_OPTIONS* pOptions,
                                             CORVANE_RESULT** ppResult);
CORVANE_API void WINAPI FreeDetectResult(CORVANE_RESULT* pResult);

typedef HRESULT(WINAPI* PFN_DETECTFILEUSEDEXW)(LPCWSTR, const CORVANE_OPTIONS*, CORVANE_RESULT**);
typedef void(WINAPI* PFN_FREEDETECTRESULT)(CORVANE_RESULT*);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_DETECT_CORVANE_H_ */
