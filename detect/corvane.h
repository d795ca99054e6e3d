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
 * Returns TRUE after the handle scan (also when no snapshot of the system's
 * handles could be taken, which then looks like a scan that found nothing).
 * Returns FALSE, with the folder list filled and the process head all zero,
 * when the four privileges of the scan (debug, take ownership, security,
 * audit) could not be enabled in the process token; they stay enabled after
 * the run. Returns FALSE with GetLastError() == ERROR_NOT_ENOUGH_MEMORY when
 * memory ran out for a result record or for the folder paths: the run stops
 * there, and the lists hold what was found until then and are well formed
 * (free them as usual). Returns FALSE with ERROR_INVALID_PARAMETER,
 * writing nothing and clearing nothing, when any argument is NULL.
 *
 * Runs on the calling thread and initialises COM on it (CoInitialize, never
 * undone). Writes its trace and progress lines to the debugger output. Two
 * runs may overlap in time only on different heads.
 */
CORVANE_API BOOL WINAPI DetectFileUsed(LPCSTR path, USED_PROCESS* processHead,
                                       PATH_NODE* folderHead);

/*
 * FreeAllocBuff (ordinal 2): frees every record that runs added to the two
 * lists. Either head may be NULL; that list is then left alone. Afterwards
 * both heads have NULL links; the process head keeps its dwProcessId and
 * szImageName, the folder head its szPath. Always returns TRUE.
 */
CORVANE_API BOOL WINAPI FreeAllocBuff(USED_PROCESS* processHead, PATH_NODE* folderHead);

typedef BOOL(WINAPI* PFN_DETECTFILEUSED)(LPCSTR, USED_PROCESS*, PATH_NODE*);
typedef BOOL(WINAPI* PFN_FREEALLOCBUFF)(USED_PROCESS*, PATH_NODE*);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_DETECT_CORVANE_H_ */
