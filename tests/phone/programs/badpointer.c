/* Pointers the process has not mapped, given to the file functions: the
 * command line says which. "null": ReadFile with no place for the count read;
 * "huge": ReadFile into a buffer that runs past the end of the stack. Each
 * faults the process; reaching the end is a failure (exit code 1). */
#include "KorvelPhone.h"

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  char buffer[16];
  unsigned long done = 0;
  void* file = CreateFileW(L"\\Bad.txt", KVL_GENERIC_READ | KVL_GENERIC_WRITE, 0, 0, KVL_CREATE_ALWAYS, 0, 0);
  (void)instance;
  (void)previous;
  (void)show;
  if (file == KVL_INVALID_HANDLE_VALUE) return 2;
  if (commandLine[0] == 'n') ReadFile(file, buffer, sizeof buffer, 0, 0);
  else ReadFile(file, buffer, 0x7FFFFFFFul, &done, 0);
  return 1;
}
