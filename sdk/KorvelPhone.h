/* For a phone program built with the Korvel kit (korvel_add_phone_executable):
 * its entry point and the functions of COREDLL.dll that it may call, with
 * the system's types written as C types (HWND void*, WCHAR KVL_WCHAR, UINT
 * unsigned int, DWORD unsigned long, HANDLE void*). The program imports only
 * those it calls, each by its ordinal in COREDLL.dll:
 *
 *   wsprintfW 56, Sleep 496, GetTickCount 535, GetIdleTime 608,
 *   MessageBoxW 858, free 1018, malloc 1041, memcmp 1043, memcpy 1044,
 *   memset 1047;
 * and the others by name: CloseHandle, GetLastError, SetLastError;
 * the kernel objects' CreateEventW, CreateMutexW, EventModify, ReleaseMutex,
 * WaitForSingleObject, CreateFileMappingW, MapViewOfFile, UnmapViewOfFile;
 * the files of the object store: CreateFileW, ReadFile, WriteFile,
 * SetFilePointer, GetFileSize, DeleteFileW, CreateDirectoryW,
 * RemoveDirectoryW, GetFileAttributesW, FindFirstFileW, FindNextFileW,
 * FindClose, GetModuleFileNameW; and the C run-time's functions declared below.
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

/* The C run-time's text, print and number functions, imported by name, as
 * the system's run-time library gives them: in the wide functions %s and %c
 * take wide text and %S and %C narrow text, in the narrow ones the reverse;
 * %hs and %ls name the width; _snprintf and _snwprintf store at most count
 * units and give -1 when the output does not fit; the number parsers give
 * LONG_MAX, LONG_MIN or ULONG_MAX out of range and keep no errno. */
size_t wcslen(const KVL_WCHAR* text);
KVL_WCHAR* wcscpy(KVL_WCHAR* to, const KVL_WCHAR* from);
KVL_WCHAR* wcsncpy(KVL_WCHAR* to, const KVL_WCHAR* from, size_t count);
KVL_WCHAR* wcscat(KVL_WCHAR* to, const KVL_WCHAR* from);
int wcscmp(const KVL_WCHAR* a, const KVL_WCHAR* b);
int wcsncmp(const KVL_WCHAR* a, const KVL_WCHAR* b, size_t count);
int _wcsicmp(const KVL_WCHAR* a, const KVL_WCHAR* b);
KVL_WCHAR* wcschr(const KVL_WCHAR* text, KVL_WCHAR unit);
KVL_WCHAR* wcsrchr(const KVL_WCHAR* text, KVL_WCHAR unit);
KVL_WCHAR* wcsstr(const KVL_WCHAR* text, const KVL_WCHAR* key);
size_t strlen(const char* text);
char* strcpy(char* to, const char* from);
char* strncpy(char* to, const char* from, size_t count);
char* strcat(char* to, const char* from);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t count);
int _stricmp(const char* a, const char* b);
char* strchr(const char* text, int byte);
char* strrchr(const char* text, int byte);
char* strstr(const char* text, const char* key);
int swprintf(KVL_WCHAR* buffer, const KVL_WCHAR* format, ...);
int _snwprintf(KVL_WCHAR* buffer, size_t count, const KVL_WCHAR* format, ...);
int sprintf(char* buffer, const char* format, ...);
int _snprintf(char* buffer, size_t count, const char* format, ...);
long wcstol(const KVL_WCHAR* text, KVL_WCHAR** end, int base);
unsigned long wcstoul(const KVL_WCHAR* text, KVL_WCHAR** end, int base);
long strtol(const char* text, char** end, int base);
unsigned long strtoul(const char* text, char** end, int base);
int atoi(const char* text);
int _wtoi(const KVL_WCHAR* text);
long atol(const char* text);
double wcstod(const KVL_WCHAR* text, KVL_WCHAR** end);
double strtod(const char* text, char** end);
void* memmove(void* to, const void* from, size_t bytes);
int abs(int value);
long labs(long value);

/* Built into the program from the kit's run-time archive (it calls back
 * into the program): sorts count elements of size bytes in place, in the
 * order compare gives (not stable). */
void qsort(void* base, size_t count, size_t size, int (*compare)(const void* a, const void* b));

/* Files of the object store, imported by name. Names are wide text, absolute
 * from the root (\Windows\file.txt), at most KVL_MAX_PATH units with the
 * terminating zero. */
#define KVL_MAX_PATH 260
#define KVL_INVALID_HANDLE_VALUE ((void*)-1)
#define KVL_GENERIC_READ 0x80000000ul
#define KVL_GENERIC_WRITE 0x40000000ul
#define KVL_FILE_SHARE_READ 0x1ul
#define KVL_FILE_SHARE_WRITE 0x2ul
#define KVL_CREATE_NEW 1ul
#define KVL_CREATE_ALWAYS 2ul
#define KVL_OPEN_EXISTING 3ul
#define KVL_OPEN_ALWAYS 4ul
#define KVL_TRUNCATE_EXISTING 5ul
#define KVL_FILE_BEGIN 0ul
#define KVL_FILE_CURRENT 1ul
#define KVL_FILE_END 2ul
#define KVL_FILE_ATTRIBUTE_READONLY 0x01ul
#define KVL_FILE_ATTRIBUTE_DIRECTORY 0x10ul
#define KVL_FILE_ATTRIBUTE_ARCHIVE 0x20ul
#define KVL_FILE_ATTRIBUTE_NORMAL 0x80ul

/* FILETIME: 100 ns units since 1601. WIN32_FIND_DATAW as Windows CE lays it
 * out (560 bytes). */
typedef struct KVL_FILETIME {
  unsigned long dwLowDateTime;
  unsigned long dwHighDateTime;
} KVL_FILETIME;
typedef struct KVL_WIN32_FIND_DATAW {
  unsigned long dwFileAttributes;
  KVL_FILETIME ftCreationTime;
  KVL_FILETIME ftLastAccessTime;
  KVL_FILETIME ftLastWriteTime;
  unsigned long nFileSizeHigh;
  unsigned long nFileSizeLow;
  unsigned long dwOID;
  KVL_WCHAR cFileName[KVL_MAX_PATH];
} KVL_WIN32_FIND_DATAW;

void* CreateFileW(const KVL_WCHAR* name, unsigned long access, unsigned long shareMode, void* security,
                  unsigned long disposition, unsigned long flagsAndAttributes, void* templateFile);
int ReadFile(void* file, void* buffer, unsigned long bytes, unsigned long* bytesRead, void* overlapped);
int WriteFile(void* file, const void* bytes, unsigned long count, unsigned long* bytesWritten, void* overlapped);
unsigned long SetFilePointer(void* file, long distance, long* distanceHigh, unsigned long moveMethod);
unsigned long GetFileSize(void* file, unsigned long* sizeHigh);
int DeleteFileW(const KVL_WCHAR* name);
int CreateDirectoryW(const KVL_WCHAR* name, void* security);
int RemoveDirectoryW(const KVL_WCHAR* name);
unsigned long GetFileAttributesW(const KVL_WCHAR* name);
void* FindFirstFileW(const KVL_WCHAR* pattern, KVL_WIN32_FIND_DATAW* found);
int FindNextFileW(void* search, KVL_WIN32_FIND_DATAW* found);
int FindClose(void* search);
unsigned long GetModuleFileNameW(void* module, KVL_WCHAR* buffer, unsigned long size);

/* Kernel objects, shared between processes by name; imported by name. The
 * system's SetEvent, ResetEvent and PulseEvent are EventModify, as here. */
#define KVL_INFINITE 0xFFFFFFFFul
#define KVL_WAIT_OBJECT_0 0x0ul
#define KVL_WAIT_TIMEOUT 0x102ul
#define KVL_WAIT_FAILED 0xFFFFFFFFul
#define KVL_EVENT_PULSE 1ul
#define KVL_EVENT_RESET 2ul
#define KVL_EVENT_SET 3ul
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
