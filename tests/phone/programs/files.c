/* The object store's files as a program sees them: every file function and
 * its errors, on the store the test makes (\Windows\Data.txt holding
 * "hello phone", \Windows\ReadOnly.txt read-only). The command line is the
 * program's own phone path, which GetModuleFileNameW must give. Returns 0, or
 * the number of the first check that failed. */
#include "KorvelPhone.h"

#include "Checks.h"

static int Same(const KVL_WCHAR* a, const KVL_WCHAR* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

/* Inlined: a call with arguments on the stack as a tail call has an epilog the unwinder does not read. */
static inline __attribute__((always_inline)) void* Open(const KVL_WCHAR* name, unsigned long access, unsigned long share, unsigned long how) {
  return CreateFileW(name, access, share, 0, how, 0, 0);
}

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  const unsigned long RW = KVL_GENERIC_READ | KVL_GENERIC_WRITE;
  const unsigned long SHARE = KVL_FILE_SHARE_READ | KVL_FILE_SHARE_WRITE;
  char text[32];
  unsigned long done = 99, high = 7;
  long highMove = 0;
  void* file;
  void* other;
  void* search;
  KVL_WIN32_FIND_DATAW found;
  KVL_WCHAR path[KVL_MAX_PATH];
  KVL_WCHAR longName[300];
  void* many[256];
  int i;
  (void)previous;
  (void)show;

  /* Attributes, names in any case, missing names and folders. */
  CHECK(1, GetFileAttributesW(L"\\wINDOWS") == KVL_FILE_ATTRIBUTE_DIRECTORY);
  CHECK(2, GetFileAttributesW(L"\\") == KVL_FILE_ATTRIBUTE_DIRECTORY);
  CHECK(3, GetFileAttributesW(L"\\Windows\\data.TXT") == KVL_FILE_ATTRIBUTE_ARCHIVE);
  FAILS(4, GetFileAttributesW(L"\\Windows\\Nope.txt"), INVALID, ERROR_FILE_NOT_FOUND);
  FAILS(5, GetFileAttributesW(L"\\Nope\\Data.txt"), INVALID, ERROR_PATH_NOT_FOUND);
  FAILS(6, GetFileAttributesW(L"\\Windows\\Data.txt\\x"), INVALID, ERROR_PATH_NOT_FOUND);
  CHECK(7, GetFileAttributesW(L"\\Windows\\ReadOnly.txt") == (KVL_FILE_ATTRIBUTE_ARCHIVE | KVL_FILE_ATTRIBUTE_READONLY));

  /* Names the system refuses. */
  for (i = 0; i < 299; ++i) longName[i] = i == 0 ? '\\' : 'n';
  longName[299] = 0;
  FAILS(10, GetFileAttributesW(longName), INVALID, ERROR_INVALID_NAME);
  FAILS(11, Open(L"\\Windows\\a<b", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING), INVALID, ERROR_INVALID_NAME);
  FAILS(12, Open(L"\\Windows\\\\Data.txt", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING), INVALID, ERROR_INVALID_NAME);
  FAILS(13, Open(L"\\Windows\\*.txt", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING), INVALID, ERROR_INVALID_NAME);
  FAILS(14, Open(L"", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING), INVALID, ERROR_PATH_NOT_FOUND);
  FAILS(15, Open(L"COM1:", RW, 0, KVL_OPEN_EXISTING), INVALID, ERROR_FILE_NOT_FOUND);

  /* Reading, the file pointer and the size. */
  file = Open(L"\\WINDOWS\\DATA.TXT", KVL_GENERIC_READ, KVL_FILE_SHARE_READ, KVL_OPEN_EXISTING);
  CHECK(20, file != KVL_INVALID_HANDLE_VALUE);
  CHECK(21, ReadFile(file, text, sizeof text, &done, 0) && done == 11 && memcmp(text, "hello phone", 11) == 0);
  CHECK(22, ReadFile(file, text, sizeof text, &done, 0) && done == 0);  /* the end */
  CHECK(23, GetFileSize(file, &high) == 11 && high == 0);
  CHECK(24, SetFilePointer(file, 6, 0, KVL_FILE_BEGIN) == 6);
  CHECK(25, ReadFile(file, text, 5, &done, 0) && done == 5 && memcmp(text, "phone", 5) == 0);
  CHECK(26, SetFilePointer(file, -5, 0, KVL_FILE_END) == 6 && SetFilePointer(file, -1, 0, KVL_FILE_CURRENT) == 5);
  CHECK(27, SetFilePointer(file, 0, &highMove, KVL_FILE_BEGIN) == 0 && highMove == 0);
  FAILS(28, SetFilePointer(file, -1, 0, KVL_FILE_BEGIN), INVALID, ERROR_NEGATIVE_SEEK);
  FAILS(29, SetFilePointer(file, 0, 0, 7), INVALID, ERROR_INVALID_PARAMETER);
  FAILS(30, WriteFile(file, "x", 1, &done, 0), 0, ERROR_ACCESS_DENIED);
  /* Share modes: it shares reading only. */
  FAILS(31, Open(L"\\Windows\\Data.txt", KVL_GENERIC_WRITE, SHARE, KVL_OPEN_EXISTING), INVALID, ERROR_SHARING_VIOLATION);
  other = Open(L"\\Windows\\Data.txt", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING);
  CHECK(32, other != KVL_INVALID_HANDLE_VALUE && CloseHandle(other));
  FAILS(33, Open(L"\\Windows\\Data.txt", KVL_GENERIC_READ, KVL_FILE_SHARE_WRITE, KVL_OPEN_EXISTING), INVALID,
        ERROR_SHARING_VIOLATION);
  FAILS(34, DeleteFileW(L"\\Windows\\Data.txt"), 0, ERROR_SHARING_VIOLATION);
  CHECK(35, CloseHandle(file));
  FAILS(36, ReadFile(file, text, 1, &done, 0), 0, ERROR_INVALID_HANDLE);
  FAILS(37, GetFileSize(file, 0), INVALID, ERROR_INVALID_HANDLE);
  FAILS(38, SetFilePointer(file, 0, 0, KVL_FILE_BEGIN), INVALID, ERROR_INVALID_HANDLE);
  FAILS(39, WriteFile(file, "x", 1, &done, 0), 0, ERROR_INVALID_HANDLE);

  /* The dispositions. */
  FAILS(40, Open(L"\\Windows\\Data.txt", RW, SHARE, KVL_CREATE_NEW), INVALID, ERROR_FILE_EXISTS);
  FAILS(41, Open(L"\\Windows\\Nope.txt", RW, SHARE, KVL_OPEN_EXISTING), INVALID, ERROR_FILE_NOT_FOUND);
  FAILS(42, Open(L"\\Windows\\Nope.txt", RW, SHARE, KVL_TRUNCATE_EXISTING), INVALID, ERROR_FILE_NOT_FOUND);
  FAILS(43, Open(L"\\Nope\\New.txt", RW, SHARE, KVL_CREATE_ALWAYS), INVALID, ERROR_PATH_NOT_FOUND);
  FAILS(44, Open(L"\\Windows\\New.txt", RW, SHARE, 0), INVALID, ERROR_INVALID_PARAMETER);
  FAILS(45, Open(L"\\Windows\\Data.txt", KVL_GENERIC_READ, SHARE, KVL_TRUNCATE_EXISTING), INVALID,
        ERROR_INVALID_PARAMETER);
  FAILS(46, Open(L"\\Windows", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING), INVALID, ERROR_ACCESS_DENIED);
  FAILS(47, Open(L"\\Windows\\ReadOnly.txt", KVL_GENERIC_WRITE, SHARE, KVL_OPEN_EXISTING), INVALID, ERROR_ACCESS_DENIED);
  FAILS(48, Open(L"\\Windows\\ReadOnly.txt", KVL_GENERIC_READ, SHARE, KVL_CREATE_ALWAYS), INVALID, ERROR_ACCESS_DENIED);
  file = Open(L"Windows\\ReadOnly.txt", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING);  /* from the root */
  CHECK(49, file != KVL_INVALID_HANDLE_VALUE && CloseHandle(file));

  /* Folders. */
  CHECK(50, CreateDirectoryW(L"\\Logs", 0));
  FAILS(51, CreateDirectoryW(L"\\logs", 0), 0, ERROR_ALREADY_EXISTS);
  FAILS(52, CreateDirectoryW(L"\\Windows\\Data.txt", 0), 0, ERROR_ALREADY_EXISTS);
  FAILS(53, CreateDirectoryW(L"\\Nope\\Logs", 0), 0, ERROR_PATH_NOT_FOUND);

  /* Writing: a new file, past its end, then replaced. */
  SetLastError(1234);
  file = Open(L"\\Logs\\Run.log", KVL_GENERIC_WRITE, 0, KVL_CREATE_NEW);
  CHECK(60, file != KVL_INVALID_HANDLE_VALUE);
  CHECK(61, WriteFile(file, "abc", 3, &done, 0) && done == 3);
  CHECK(62, SetFilePointer(file, 0, 0, KVL_FILE_END) == 3 && WriteFile(file, "def", 3, &done, 0) && done == 3);
  CHECK(63, SetFilePointer(file, 10, 0, KVL_FILE_BEGIN) == 10 && WriteFile(file, "z", 1, &done, 0));
  CHECK(64, GetFileSize(file, 0) == 11);
  FAILS(150, WriteFile(file, "x", 1, &done, (void*)16), 0, ERROR_INVALID_PARAMETER);  /* overlapped */
  /* Past the largest file the store takes, with and without the high word. */
  CHECK(151, SetFilePointer(file, 0x10000000, 0, KVL_FILE_BEGIN) == 0x10000000ul);
  FAILS(152, WriteFile(file, "x", 1, &done, 0), 0, ERROR_DISK_FULL);
  highMove = 1;
  CHECK(153, SetFilePointer(file, 5, &highMove, KVL_FILE_BEGIN) == 5 && highMove == 1);
  FAILS(154, WriteFile(file, "x", 1, &done, 0), 0, ERROR_DISK_FULL);
  CHECK(155, SetFilePointer(file, 0x7FFFFFFF, 0, KVL_FILE_BEGIN) == 0x7FFFFFFFul);
  CHECK(156, SetFilePointer(file, 0x7FFFFFFF, 0, KVL_FILE_CURRENT) == 0xFFFFFFFEul);
  FAILS(158, SetFilePointer(file, 1, 0, KVL_FILE_CURRENT), INVALID, ERROR_INVALID_PARAMETER);
  CHECK(157, GetFileSize(file, &high) == 11 && high == 0);
  FAILS(65, ReadFile(file, text, 1, &done, 0), 0, ERROR_ACCESS_DENIED);
  FAILS(66, Open(L"\\Logs\\Run.log", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING), INVALID, ERROR_SHARING_VIOLATION);
  CHECK(67, CloseHandle(file));
  file = Open(L"\\logs\\RUN.LOG", RW, 0, KVL_OPEN_EXISTING);
  CHECK(68, file != KVL_INVALID_HANDLE_VALUE && ReadFile(file, text, sizeof text, &done, 0) && done == 11 &&
                memcmp(text, "abcdef\0\0\0\0z", 11) == 0 && CloseHandle(file));
  file = Open(L"\\logs\\RUN.LOG", RW, 0, KVL_CREATE_ALWAYS);
  CHECK(69, file != KVL_INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS && GetFileSize(file, 0) == 0);
  CHECK(70, WriteFile(file, "new", 3, &done, 0) && CloseHandle(file));
  file = Open(L"\\Logs\\Other.log", KVL_GENERIC_WRITE, 0, KVL_OPEN_ALWAYS);
  CHECK(71, file != KVL_INVALID_HANDLE_VALUE && GetLastError() == 0);
  CHECK(72, WriteFile(file, "other", 5, &done, 0) && CloseHandle(file));
  file = Open(L"\\Logs\\Other.log", KVL_GENERIC_WRITE, 0, KVL_OPEN_ALWAYS);
  CHECK(73, file != KVL_INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS && GetFileSize(file, 0) == 5);
  CHECK(74, CloseHandle(file));
  file = Open(L"\\Logs\\Other.log", KVL_GENERIC_WRITE, 0, KVL_TRUNCATE_EXISTING);
  CHECK(75, file != KVL_INVALID_HANDLE_VALUE && GetFileSize(file, 0) == 0 && CloseHandle(file));

  /* Searches, in the order of the names. */
  search = FindFirstFileW(L"\\LOGS\\*.log", &found);
  CHECK(80, search != KVL_INVALID_HANDLE_VALUE && Same(found.cFileName, L"Other.log") && found.nFileSizeLow == 0 &&
                found.dwFileAttributes == KVL_FILE_ATTRIBUTE_ARCHIVE);
  CHECK(81, FindNextFileW(search, &found) && Same(found.cFileName, L"Run.log") && found.nFileSizeLow == 3 &&
                found.nFileSizeHigh == 0 && found.ftLastWriteTime.dwHighDateTime != 0);
  FAILS(82, FindNextFileW(search, &found), 0, ERROR_NO_MORE_FILES);
  CHECK(83, FindClose(search));
  FAILS(84, FindClose(search), 0, ERROR_INVALID_HANDLE);
  FAILS(85, FindFirstFileW(L"\\Logs\\*.txt", &found), INVALID, ERROR_FILE_NOT_FOUND);
  FAILS(86, FindFirstFileW(L"\\Nope\\*", &found), INVALID, ERROR_PATH_NOT_FOUND);
  FAILS(87, FindFirstFileW(L"\\Win*\\Data.txt", &found), INVALID, ERROR_INVALID_NAME);
  search = FindFirstFileW(L"\\*.*", &found);
  CHECK(88, search != KVL_INVALID_HANDLE_VALUE && Same(found.cFileName, L"Logs") &&
                found.dwFileAttributes == KVL_FILE_ATTRIBUTE_DIRECTORY);
  CHECK(89, FindNextFileW(search, &found) && Same(found.cFileName, L"Program Files"));
  CHECK(90, FindNextFileW(search, &found) && Same(found.cFileName, L"Windows") && !FindNextFileW(search, &found));
  FAILS(91, FindNextFileW(file, &found), 0, ERROR_INVALID_HANDLE);  /* not a search */
  CHECK(92, CloseHandle(search));
  search = FindFirstFileW(L"\\WINDOWS\\DATA.TXT", &found);  /* one name: spelled as the store spells it */
  CHECK(95, search != KVL_INVALID_HANDLE_VALUE && Same(found.cFileName, L"Data.txt") && !FindNextFileW(search, &found) &&
                GetLastError() == ERROR_NO_MORE_FILES && FindClose(search));
  search = FindFirstFileW(L"\\Windows\\d?ta.txt", &found);
  CHECK(93, search != KVL_INVALID_HANDLE_VALUE && Same(found.cFileName, L"Data.txt") && found.nFileSizeLow == 11);
  CHECK(94, FindClose(search));

  /* Deleting files and folders. */
  CHECK(100, DeleteFileW(L"\\Logs\\OTHER.log"));
  FAILS(101, DeleteFileW(L"\\Logs\\Other.log"), 0, ERROR_FILE_NOT_FOUND);
  FAILS(102, DeleteFileW(L"\\Logs"), 0, ERROR_ACCESS_DENIED);
  FAILS(103, DeleteFileW(L"\\Windows\\ReadOnly.txt"), 0, ERROR_ACCESS_DENIED);
  FAILS(104, RemoveDirectoryW(L"\\Logs"), 0, ERROR_DIR_NOT_EMPTY);
  CHECK(105, CreateDirectoryW(L"\\Logs\\Empty", 0) && RemoveDirectoryW(L"\\Logs\\Empty"));
  FAILS(106, RemoveDirectoryW(L"\\Logs\\Empty"), 0, ERROR_FILE_NOT_FOUND);

  /* At most 256 files open at once. */
  for (i = 0; i < 256; ++i) {
    many[i] = Open(L"\\Windows\\Data.txt", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING);
    CHECK(120, many[i] != KVL_INVALID_HANDLE_VALUE);
  }
  FAILS(121, Open(L"\\Windows\\Data.txt", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING), INVALID,
        ERROR_TOO_MANY_OPEN_FILES);
  for (i = 0; i < 256; ++i) CHECK(122, CloseHandle(many[i]));
  file = Open(L"\\Windows\\Data.txt", KVL_GENERIC_READ, SHARE, KVL_OPEN_EXISTING);
  CHECK(123, file != KVL_INVALID_HANDLE_VALUE && CloseHandle(file));

  /* The program's own path, whole and truncated (the command line quotes a path with blanks). */
  if (commandLine[0] == '"') {
    ++commandLine;
    for (i = 0; commandLine[i] != 0 && commandLine[i] != '"'; ++i) {
    }
    commandLine[i] = 0;
  }
  done = GetModuleFileNameW(0, path, KVL_MAX_PATH);
  CHECK(110, done > 0 && Same(path, commandLine));
  CHECK(111, GetModuleFileNameW(instance, path, KVL_MAX_PATH) == done && Same(path, commandLine));
  CHECK(112, GetModuleFileNameW(0, path, 5) == 4 && GetLastError() == ERROR_INSUFFICIENT_BUFFER && path[4] == 0 &&
                 path[3] == commandLine[3]);
  FAILS(113, GetModuleFileNameW(0, path, 0), 0, ERROR_INSUFFICIENT_BUFFER);
  FAILS(114, GetModuleFileNameW((void*)0x1234, path, KVL_MAX_PATH), 0, ERROR_MOD_NOT_FOUND);
  return 0;
}
