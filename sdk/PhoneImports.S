@ What a phone program built with korvel_add_phone_executable may import:
@ the eight exports of Korvel.dll by name, and the COREDLL.dll functions
@ below, by ordinal where one is given and otherwise by name (KorvelPhone.h
@ declares them). Each comes with a routine
@ of its own name that calls through its slot, as an import library gives
@ it. Every slot and routine is a section of its own, so the linker keeps
@ only those the program calls, and the program imports nothing else; a
@ library none of whose imports is used is left out of the program.

#include "Imports.inc"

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
        import __imp_wsprintfW, 56      @ int wsprintfW(WCHAR* buffer, const WCHAR* format, ...)
        import __imp_Sleep, 496         @ void Sleep(DWORD milliseconds)
        import __imp_GetTickCount, 535  @ DWORD GetTickCount(void)
        import __imp_GetIdleTime, 608   @ DWORD GetIdleTime(void)
        import __imp_MessageBoxW, 858   @ int MessageBoxW(HWND owner, const WCHAR* text, const WCHAR* caption, UINT style)
        import __imp_free, 1018         @ void free(void* block)
        import __imp_malloc, 1041       @ void* malloc(size_t bytes)
        import __imp_memcmp, 1043       @ int memcmp(const void* a, const void* b, size_t bytes)
        import __imp_memcpy, 1044       @ void* memcpy(void* to, const void* from, size_t bytes)
        import __imp_memset, 1047       @ void* memset(void* to, int byte, size_t bytes)
        @ Functions with no ordinal here: imported by name, as the system's loader binds them.
        import_by_name CloseHandle      @ BOOL CloseHandle(HANDLE object)
        import_by_name GetLastError     @ DWORD GetLastError(void)
        import_by_name SetLastError     @ void SetLastError(DWORD error)
        @ The C run-time's text, print and number functions, by name.
        import_by_name wcslen
        import_by_name wcscpy
        import_by_name wcsncpy
        import_by_name wcscat
        import_by_name wcscmp
        import_by_name wcsncmp
        import_by_name _wcsicmp
        import_by_name wcschr
        import_by_name wcsrchr
        import_by_name wcsstr
        import_by_name strlen
        import_by_name strcpy
        import_by_name strncpy
        import_by_name strcat
        import_by_name strcmp
        import_by_name strncmp
        import_by_name _stricmp
        import_by_name strchr
        import_by_name strrchr
        import_by_name strstr
        import_by_name swprintf
        import_by_name _snwprintf
        import_by_name sprintf
        import_by_name _snprintf
        import_by_name wcstol
        import_by_name wcstoul
        import_by_name strtol
        import_by_name strtoul
        import_by_name atoi
        import_by_name _wtoi
        import_by_name atol
        import_by_name wcstod
        import_by_name strtod
        import_by_name memmove
        import_by_name abs
        import_by_name labs
        @ The object store's files.
        import_by_name CreateFileW        @ HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags, HANDLE template)
        import_by_name ReadFile           @ BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED)
        import_by_name WriteFile          @ BOOL WriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED)
        import_by_name SetFilePointer     @ DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method)
        import_by_name GetFileSize        @ DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh)
        import_by_name DeleteFileW        @ BOOL DeleteFileW(LPCWSTR name)
        import_by_name CreateDirectoryW   @ BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES)
        import_by_name RemoveDirectoryW   @ BOOL RemoveDirectoryW(LPCWSTR name)
        import_by_name GetFileAttributesW @ DWORD GetFileAttributesW(LPCWSTR name)
        import_by_name FindFirstFileW     @ HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW found)
        import_by_name FindNextFileW      @ BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW found)
        import_by_name FindClose          @ BOOL FindClose(HANDLE search)
        import_by_name GetModuleFileNameW @ DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size)
        @ Kernel objects.
        import_by_name CreateEventW     @ HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL set, LPCWSTR name)
        import_by_name CreateMutexW     @ HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL owned, LPCWSTR name)
        import_by_name EventModify      @ BOOL EventModify(HANDLE event, DWORD function)
        import_by_name ReleaseMutex     @ BOOL ReleaseMutex(HANDLE mutex)
        import_by_name WaitForSingleObject @ DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
        import_by_name CreateFileMappingW @ HANDLE CreateFileMappingW(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCWSTR)
        import_by_name MapViewOfFile    @ LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD high, DWORD low, DWORD bytes)
        import_by_name UnmapViewOfFile  @ BOOL UnmapViewOfFile(LPCVOID view)
        end_library

        forward wsprintfW, __imp_wsprintfW
        forward Sleep, __imp_Sleep
        forward GetTickCount, __imp_GetTickCount
        forward GetIdleTime, __imp_GetIdleTime
        forward MessageBoxW, __imp_MessageBoxW
        forward free, __imp_free
        forward malloc, __imp_malloc
        forward memcmp, __imp_memcmp
        forward memcpy, __imp_memcpy
        forward memset, __imp_memset
