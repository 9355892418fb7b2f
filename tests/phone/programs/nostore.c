/* A phone with no files: names are missing, nothing can be made, and the
 * program still knows its own path (its command line). Returns 0, or the
 * number of the first check that failed. */
#include "KorvelPhone.h"

#include "Checks.h"

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  const unsigned long RW = KVL_GENERIC_READ | KVL_GENERIC_WRITE;
  KVL_WIN32_FIND_DATAW found;
  KVL_WCHAR path[KVL_MAX_PATH];
  unsigned long i, length;
  (void)instance;
  (void)previous;
  (void)show;
  CHECK(1, GetFileAttributesW(L"\\") == KVL_FILE_ATTRIBUTE_DIRECTORY);
  FAILS(2, GetFileAttributesW(L"\\Windows"), INVALID, ERROR_FILE_NOT_FOUND);
  FAILS(3, CreateFileW(L"\\Windows\\x.txt", RW, 0, 0, KVL_OPEN_EXISTING, 0, 0), INVALID, ERROR_PATH_NOT_FOUND);
  FAILS(4, CreateFileW(L"\\x.txt", RW, 0, 0, KVL_OPEN_EXISTING, 0, 0), INVALID, ERROR_FILE_NOT_FOUND);
  FAILS(5, CreateFileW(L"\\x.txt", RW, 0, 0, KVL_CREATE_NEW, 0, 0), INVALID, ERROR_DISK_FULL);
  FAILS(6, CreateDirectoryW(L"\\Logs", 0), 0, ERROR_DISK_FULL);
  FAILS(7, DeleteFileW(L"\\x.txt"), 0, ERROR_FILE_NOT_FOUND);
  FAILS(8, FindFirstFileW(L"\\*", &found), INVALID, ERROR_FILE_NOT_FOUND);
  /* The command line is the expected path in double quotes (it has a blank). */
  length = GetModuleFileNameW(0, path, KVL_MAX_PATH);
  CHECK(9, commandLine[0] == '"' && commandLine[length + 1] == '"');
  for (i = 0; i < length; ++i) CHECK(10, path[i] == commandLine[i + 1]);
  return 0;
}
