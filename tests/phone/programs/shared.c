/* Named shared memory between two processes. Started with "first" at 0 s
 * and "second" at 1 s: the first maps a view of "Board", writes a text and
 * the view's address into it and waits for the event "Answered"; the second
 * maps the same name (ERROR_ALREADY_EXISTS), finds the view at the same
 * address with the first's bytes, writes its answer and sets the event; the
 * first reads the answer. Returns 0, or the number of the first check that
 * failed. */
#include "roles.h"

#define ERROR_INVALID_HANDLE 6ul
#define ERROR_ACCESS_DENIED 5ul
#define ERROR_INVALID_PARAMETER 87ul

struct Board {
  void* Address;
  char Text[16];
  char Answer[16];
};

static int First(void) {
  void* answered = CreateEventW(0, 0, 0, L"Answered");
  void* mapping = CreateFileMappingW(KVL_INVALID_HANDLE_VALUE, 0, KVL_PAGE_READWRITE, 0, 8192, L"Board");
  if (answered == 0 || mapping == 0 || GetLastError() != 0) return 1;
  struct Board* board = (struct Board*)MapViewOfFile(mapping, KVL_FILE_MAP_WRITE, 0, 0, 0);
  if (board == 0) return 2;
  if (board->Text[0] != 0) return 3; /* new memory is zero */
  board->Address = board;
  memcpy(board->Text, "from the first", 15);
  if (WaitForSingleObject(answered, 5000) != KVL_WAIT_OBJECT_0) return 4;
  if (memcmp(board->Answer, "and the second", 15) != 0) return 5;
  if (!UnmapViewOfFile(board) || UnmapViewOfFile(board) || GetLastError() != ERROR_INVALID_PARAMETER) return 6;
  return 0;
}

static int Second(void) {
  void* answered = CreateEventW(0, 0, 0, L"Answered");
  void* mapping = CreateFileMappingW(KVL_INVALID_HANDLE_VALUE, 0, KVL_PAGE_READWRITE, 0, 4096, L"Board");
  if (answered == 0 || mapping == 0 || GetLastError() != KVL_ERROR_ALREADY_EXISTS) return 11;
  if (MapViewOfFile(mapping, KVL_FILE_MAP_WRITE, 0, 4096, 0) != 0 || GetLastError() != ERROR_INVALID_PARAMETER)
    return 12; /* not on the allocation granularity */
  if (MapViewOfFile(mapping, KVL_FILE_MAP_WRITE, 0, 0, 8193) != 0 || GetLastError() != ERROR_INVALID_PARAMETER)
    return 13; /* past its end */
  if (MapViewOfFile(answered, KVL_FILE_MAP_WRITE, 0, 0, 0) != 0 || GetLastError() != ERROR_INVALID_HANDLE) return 14;
  if (CreateFileMappingW((void*)0x4321, 0, KVL_PAGE_READWRITE, 0, 4096, 0) != 0) return 15; /* no file behind it */
  void* readOnly = CreateFileMappingW(KVL_INVALID_HANDLE_VALUE, 0, KVL_PAGE_READONLY, 0, 4096, 0);
  if (readOnly == 0 || MapViewOfFile(readOnly, KVL_FILE_MAP_WRITE, 0, 0, 0) != 0 ||
      GetLastError() != ERROR_ACCESS_DENIED)
    return 16;
  struct Board* board = (struct Board*)MapViewOfFile(mapping, KVL_FILE_MAP_WRITE, 0, 0, 0);
  if (board == 0 || board->Address != board) return 17; /* at the first's address */
  if (memcmp(board->Text, "from the first", 15) != 0) return 18;
  memcpy(board->Answer, "and the second", 15);
  if (!SetEvent(answered)) return 19;
  return 0; /* its view goes with its end */
}
