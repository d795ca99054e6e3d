/* The chief header on its own, as a host's first include: it must compile
 * without warnings in every language mode the build checks. */
#include "include/corvane.h"

PFN_DETECTFILEUSED corvane_header_check_detect = DetectFileUsed;
PFN_FREEALLOCBUFF corvane_header_check_free = FreeAllocBuff;
PFN_DETECTFILEUSEDEXW corvane_header_check_detect_ex = DetectFileUsedExW;
PFN_FREEDETECTRESULT corvane_header_check_free_result = FreeDetectResult;
