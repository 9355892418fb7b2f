/* Events and mutexes in one process: what set, reset and pulse leave for a
 * wait, on a manual-reset and an auto-reset event; a mutex held twice and
 * released twice; an object gone with its last handle; the errors of each
 * call on a handle that is not its kind. Returns 0, or the number of the
 * first check that failed. */
#include "KorvelPhone.h"

#define ERROR_INVALID_HANDLE 6ul
#define ERROR_INVALID_PARAMETER 87ul

/* Whether a wait of 0 ms finds the object signalled. */
static int Signalled(void* object) { return WaitForSingleObject(object, 0) == KVL_WAIT_OBJECT_0; }

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  (void)instance;
  (void)previous;
  (void)commandLine;
  (void)show;
  void* manual = CreateEventW(0, 1, 1, 0);
  void* automatic = CreateEventW(0, 0, 0, 0);
  if (manual == 0 || automatic == 0 || manual == automatic) return 1;
  if (!Signalled(manual) || !Signalled(manual)) return 2; /* stays set */
  if (!ResetEvent(manual) || Signalled(manual)) return 3;
  if (!PulseEvent(manual) || Signalled(manual)) return 4; /* no one waited: nothing left set */
  if (!SetEvent(automatic) || !Signalled(automatic) || Signalled(automatic)) return 5; /* one wait takes it */
  if (!PulseEvent(automatic) || Signalled(automatic)) return 6;
  if (EventModify(automatic, 4) || GetLastError() != ERROR_INVALID_PARAMETER) return 7;

  void* lock = CreateMutexW(0, 0, L"Lock");
  if (lock == 0 || !Signalled(lock) || !Signalled(lock)) return 8;
  if (!ReleaseMutex(lock) || !ReleaseMutex(lock) || ReleaseMutex(lock)) return 9;
  /* Another kind's handle is refused by each call. */
  if (SetEvent(lock) || GetLastError() != ERROR_INVALID_HANDLE) return 10;
  if (ReleaseMutex(manual) || GetLastError() != ERROR_INVALID_HANDLE) return 11;
  void* board = CreateFileMappingW(KVL_INVALID_HANDLE_VALUE, 0, KVL_PAGE_READWRITE, 0, 4096, 0);
  if (board == 0 || WaitForSingleObject(board, 0) != KVL_WAIT_FAILED || GetLastError() != ERROR_INVALID_HANDLE)
    return 12;
  /* A name lives while a handle to it is open: once closed, the name makes a new object. */
  if (!CloseHandle(lock) || CloseHandle(lock)) return 13;
  void* again = CreateEventW(0, 0, 0, L"Lock");
  if (again == 0 || GetLastError() != 0) return 14;
  /* A wait with a time-out passes the time as a sleep does. */
  const unsigned long start = GetTickCount();
  if (WaitForSingleObject(again, 250) != KVL_WAIT_TIMEOUT || GetTickCount() - start != 250) return 15;
  return 0;
}
