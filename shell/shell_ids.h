// The identifiers of the shell's window collection and of the chain from one
// of its windows down to the folder its active view shows, shared by the ANSI
// and the wide folder-window walks.
#ifndef CORVANE_SHELL_SHELL_IDS_H_
#define CORVANE_SHELL_SHELL_IDS_H_

#include <windows.h>

namespace corvane {
// {9BA05972-F6A8-11CF-A442-00A0C90A8F39}
inline constexpr CLSID kClsidShellWindows = {
    0x9BA05972, 0xF6A8, 0x11CF, {0xA4, 0x42, 0x00, 0xA0, 0xC9, 0x0A, 0x8F, 0x39}};
// {85CB6900-4D95-11CF-960C-0080C7F4EE85}
inline constexpr IID kIidShellWindows = {
    0x85CB6900, 0x4D95, 0x11CF, {0x96, 0x0C, 0x00, 0x80, 0xC7, 0xF4, 0xEE, 0x85}};
// {0002DF05-0000-0000-C000-000000000046}
inline constexpr IID kIidWebBrowserApp = {
    0x0002DF05, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {6D5140C1-7436-11CE-8034-00AA006009FA}
inline constexpr IID kIidServiceProvider = {
    0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
// {4C96BE40-915C-11CF-99D3-00AA004AE837}
inline constexpr GUID kSidTopLevelBrowser = {
    0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};
// {000214E2-0000-0000-C000-000000000046}
inline constexpr IID kIidShellBrowser = {
    0x000214E2, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {CDE725B0-CCC9-4519-917E-325D72FAB4CE}
inline constexpr IID kIidFolderView = {
    0xCDE725B0, 0xCCC9, 0x4519, {0x91, 0x7E, 0x32, 0x5D, 0x72, 0xFA, 0xB4, 0xCE}};
// {1AC3D9F0-175C-11D1-95BE-00609797EA4F}
inline constexpr IID kIidPersistFolder2 = {
    0x1AC3D9F0, 0x175C, 0x11D1, {0x95, 0xBE, 0x00, 0x60, 0x97, 0x97, 0xEA, 0x4F}};

inline constexpr DWORD kAnyServer =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

}  // namespace corvane

#endif  // CORVANE_SHELL_SHELL_IDS_H_
