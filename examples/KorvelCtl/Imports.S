@ What KorvelCtl.exe imports, and nothing else: the eight exports of
@ Korvel.dll by name, and the system's message box, formatted print and
@ sleep by ordinal. Each comes with a routine of its own name that calls through the
@ slot, as an import library would give it.

#include "platform/wince/Imports.inc"

        .syntax unified

        import_library "Korvel.dll"
        import_by_name KVL_DeInit
        import_by_name KVL_GetCPULoad
        import_by_name KVL_GetCPUSpeed
        import_by_name KVL_Init
        import_by_name KVL_OEMXIPVersion
        import_by_name KVL_PLL
        import_by_name KVL_RadioVersion
        import_by_name KVL_SetCPUSpeed
        end_library

        import_library "COREDLL.dll"
        import __imp_wsprintfW,  56     @ int wsprintfW(WCHAR* buffer, const WCHAR* format, ...)
        import __imp_Sleep,     496     @ void Sleep(DWORD milliseconds)
        import __imp_MessageBoxW, 858   @ int MessageBoxW(HWND owner, const WCHAR* text, const WCHAR* caption, UINT style)
        end_library

        forward wsprintfW, __imp_wsprintfW
        forward Sleep, __imp_Sleep
        forward MessageBoxW, __imp_MessageBoxW
