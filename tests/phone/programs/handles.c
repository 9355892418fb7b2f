/* The last error and closing handles: a handle that was never opened is
 * refused with ERROR_INVALID_HANDLE, and the last error is the program's own
 * until a call sets it. */
#include "KorvelPhone.h"

#define ERROR_INVALID_HANDLE 6ul

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  (void)instance;
  (void)previous;
  (void)commandLine;
  (void)show;
  if (GetLastError() != 0) return 1;
  SetLastError(0x12345678ul);
  if (GetLastError() != 0x12345678ul) return 2;
  if (CloseHandle((void*)0x4321) != 0) return 3;
  if (GetLastError() != ERROR_INVALID_HANDLE) return 4;
  if (CloseHandle((void*)0) != 0) return 5;
  SetLastError(0);
  if (GetLastError() != 0) return 6;
  return 0;
}
