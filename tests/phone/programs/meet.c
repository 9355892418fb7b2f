/* Two processes that meet through a named event and a named mutex. Started
 * with "first" at 0 s and with "second" at 0.5 s:
 *   first: makes the event "Meet" and the mutex "MeetLock" (owning it); its
 *     wait of 100 ms times out at 0.1 s; its wait without end is signalled
 *     when the second sets the event at 0.5 s; it then ends, still owning
 *     the mutex.
 *   second: finds both names in use (ERROR_ALREADY_EXISTS), the mutex's
 *     name refused for an event, the mutex owned by the first; sets the
 *     event, then waits for the mutex, which it gets when the first ends.
 * Each returns 0, or the number of the first check that failed. */
#include "roles.h"

#define ERROR_INVALID_HANDLE 6ul
#define ERROR_NOT_OWNER 288ul

static int First(void) {
  void* event = CreateEventW(0, 0, 0, L"Meet");
  if (event == 0 || GetLastError() != 0) return 1;
  void* lock = CreateMutexW(0, 1, L"MeetLock");
  if (lock == 0 || GetLastError() != 0) return 2;
  if (WaitForSingleObject(lock, 0) != KVL_WAIT_OBJECT_0) return 3; /* its own: held twice */
  if (!ReleaseMutex(lock)) return 4;
  const unsigned long start = GetTickCount();
  if (WaitForSingleObject(event, 100) != KVL_WAIT_TIMEOUT) return 5;
  if (GetTickCount() - start != 100) return 6;
  if (WaitForSingleObject(event, KVL_INFINITE) != KVL_WAIT_OBJECT_0) return 7;
  if (GetTickCount() - start != 500) return 8; /* when the second set it */
  return 0;                                    /* and ends owning the mutex */
}

static int Second(void) {
  const unsigned long start = GetTickCount();
  void* event = CreateEventW(0, 0, 0, L"Meet");
  if (event == 0 || GetLastError() != KVL_ERROR_ALREADY_EXISTS) return 11;
  if (CreateEventW(0, 0, 0, L"MeetLock") != 0 || GetLastError() != ERROR_INVALID_HANDLE) return 12;
  void* lock = CreateMutexW(0, 1, L"MeetLock");
  if (lock == 0 || GetLastError() != KVL_ERROR_ALREADY_EXISTS) return 13;
  if (WaitForSingleObject(lock, 0) != KVL_WAIT_TIMEOUT) return 14; /* the first's, owned or not asked */
  if (ReleaseMutex(lock) || GetLastError() != ERROR_NOT_OWNER) return 15;
  if (!SetEvent(event)) return 16;
  /* The first runs while this one waits, and ends: the mutex is free for this one. */
  if (WaitForSingleObject(lock, 1000) != KVL_WAIT_OBJECT_0) return 17;
  if (GetTickCount() != start) return 18; /* no time passed: the first ended at once */
  if (!ReleaseMutex(lock)) return 19;
  if (ReleaseMutex(lock) || GetLastError() != ERROR_NOT_OWNER) return 20;
  if (WaitForSingleObject((void*)0x4321, 10) != KVL_WAIT_FAILED || GetLastError() != ERROR_INVALID_HANDLE) return 21;
  if (!CloseHandle(event) || !CloseHandle(lock)) return 22;
  return 0;
}
