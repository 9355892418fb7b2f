/* For a phone program built with the Korvel kit (korvel_add_phone_executable):
 * its entry point and the functions of COREDLL.dll that it may call, with
 * the system's types written as C types (HWND void*, WCHAR KVL_WCHAR, UINT
 * unsigned int, DWORD unsigned long, HANDLE void*). The program imports only
 * those it calls, each by its ordinal in COREDLL.dll:
 *
 *   wsprintfW 56, Sleep 496, GetTickCount 535, GetIdleTime 608,
 *   MessageBoxW 858, free 1018, malloc 1041, memcmp 1043, memcpy 1044,
 *   memset 1047;
 * and the others by name: CloseHandle, GetLastError, SetLastError; the
 * kernel objects' CreateEventW, CreateMutexW, EventModify, ReleaseMutex,
 * WaitForSingleObject, CreateFileMappingW, MapViewOfFile, UnmapViewOfFile.
 *
 * The compiler may call memcpy and memset for copies and fills of its own;
 * they come from COREDLL.dll too. */
#ifndef KORVEL_PHONE_H
#define KORVEL_PHONE_H

#include <stddef.h>

#include "Korvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The program's entry point, called once when the system starts it; its
 * result is the process's exit code. commandLine is the text after the
 * program's name. */
int WinMain(void* instance, void* previousInstance, KVL_WCHAR* commandLine, int showState);

/* Message box styles and answers, as the system defines them. */
#define KVL_MB_OK 0x0u
#define KVL_MB_YESNO 0x4u
#define KVL_MB_ICONERROR 0x10u
#define KVL_MB_ICONWARNING 0x30u
#define KVL_MB_ICONINFORMATION 0x40u
#define KVL_MB_SETFOREGROUND 0x10000u
#define KVL_IDOK 1
#define KVL_IDYES 6
#define KVL_IDNO 7

int wsprintfW(KVL_WCHAR* buffer, const KVL_WCHAR* format, ...);
void Sleep(unsigned long milliseconds);
unsigned long GetTickCount(void);
unsigned long GetIdleTime(void);
int MessageBoxW(void* owner, const KVL_WCHAR* text, const KVL_WCHAR* caption, unsigned int style);
void free(void* block);
void* malloc(size_t bytes);
int memcmp(const void* a, const void* b, size_t bytes);
void* memcpy(void* to, const void* from, size_t bytes);
void* memset(void* to, int byte, size_t bytes);

/* Imported by name. */
int CloseHandle(void* object);
unsigned long GetLastError(void);
void SetLastError(unsigned long error);

/* Kernel objects, shared between processes by name; imported by name. The
 * system's SetEvent, ResetEvent and PulseEvent are EventModify, as here. */
#define KVL_INFINITE 0xFFFFFFFFul
#define KVL_WAIT_OBJECT_0 0x0ul
#define KVL_WAIT_TIMEOUT 0x102ul
#define KVL_WAIT_FAILED 0xFFFFFFFFul
#define KVL_EVENT_PULSE 1ul
#define KVL_EVENT_RESET 2ul
#define KVL_EVENT_SET 3ul
#define KVL_INVALID_HANDLE_VALUE ((void*)-1)
#define KVL_PAGE_READONLY 0x02ul
#define KVL_PAGE_READWRITE 0x04ul
#define KVL_FILE_MAP_WRITE 0x02ul
#define KVL_FILE_MAP_READ 0x04ul
#define KVL_ERROR_ALREADY_EXISTS 183ul
void* CreateEventW(void* attributes, int manualReset, int initiallySet, const KVL_WCHAR* name);
void* CreateMutexW(void* attributes, int initiallyOwned, const KVL_WCHAR* name);
int EventModify(void* event, unsigned long function);
#define SetEvent(event) EventModify((event), KVL_EVENT_SET)
#define ResetEvent(event) EventModify((event), KVL_EVENT_RESET)
#define PulseEvent(event) EventModify((event), KVL_EVENT_PULSE)
int ReleaseMutex(void* mutex);
unsigned long WaitForSingleObject(void* object, unsigned long milliseconds);
void* CreateFileMappingW(void* file, void* attributes, unsigned long protection, unsigned long sizeHigh,
                         unsigned long sizeLow, const KVL_WCHAR* name);
void* MapViewOfFile(void* mapping, unsigned long access, unsigned long offsetHigh, unsigned long offsetLow,
                    size_t bytes);
int UnmapViewOfFile(const void* view);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_PHONE_H */
