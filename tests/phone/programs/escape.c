/* Every way out of the store's folder, each refused as an access the phone
 * does not allow (ERROR_ACCESS_DENIED), none of them reaching what lies
 * outside. The test makes the store: \LinkOut a symbolic link to a folder
 * outside, \FileLink.txt one to a file outside, \Hard.txt a second link of a
 * file outside, \Fifo a FIFO, and \Inside\Kept.txt. Returns 0, or the number
 * of the first check that failed. */
#include "KorvelPhone.h"

#include "Checks.h"

#define DENIED(n, call, failed) FAILS(n, call, failed, ERROR_ACCESS_DENIED)

/* Inlined: a call with arguments on the stack as a tail call has an epilog the unwinder does not read. */
static inline __attribute__((always_inline)) void* Open(const KVL_WCHAR* name, unsigned long access, unsigned long how) {
  return CreateFileW(name, access, 0, 0, how, 0, 0);
}

/* Each way a name is used: read, written, replaced, truncated, deleted, examined, searched. */
static int Refused(int n, const KVL_WCHAR* name) {
  KVL_WIN32_FIND_DATAW found;
  DENIED(n + 0, Open(name, KVL_GENERIC_READ, KVL_OPEN_EXISTING), INVALID);
  DENIED(n + 1, Open(name, KVL_GENERIC_WRITE, KVL_OPEN_ALWAYS), INVALID);
  DENIED(n + 2, Open(name, KVL_GENERIC_WRITE, KVL_CREATE_ALWAYS), INVALID);
  DENIED(n + 3, Open(name, KVL_GENERIC_WRITE, KVL_TRUNCATE_EXISTING), INVALID);
  DENIED(n + 4, DeleteFileW(name), 0);
  DENIED(n + 5, GetFileAttributesW(name), INVALID);
  DENIED(n + 6, FindFirstFileW(name, &found), INVALID);
  return 0;
}

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  static const KVL_WCHAR lone[] = {'\\', 0xD800, 'x', 0};
  const unsigned long RW = KVL_GENERIC_READ | KVL_GENERIC_WRITE;
  KVL_WIN32_FIND_DATAW found;
  char text[8];
  unsigned long done = 0;
  void* file;
  void* search;
  int failed;
  (void)instance;
  (void)previous;
  (void)commandLine;
  (void)show;

  if ((failed = Refused(10, L"\\..\\outside.txt")) != 0) return failed;
  if ((failed = Refused(20, L"\\Inside\\..\\..\\outside.txt")) != 0) return failed;
  if ((failed = Refused(30, L"\\LinkOut\\secret.txt")) != 0) return failed;
  if ((failed = Refused(40, L"\\FileLink.txt")) != 0) return failed;
  if ((failed = Refused(50, L"\\Fifo")) != 0) return failed;
  if ((failed = Refused(60, L"\\.\\Inside\\Kept.txt")) != 0) return failed;
  DENIED(70, CreateDirectoryW(L"\\LinkOut\\New", 0), 0);
  DENIED(71, CreateDirectoryW(L"\\..\\New", 0), 0);
  DENIED(72, RemoveDirectoryW(L"\\LinkOut"), 0);
  DENIED(73, FindFirstFileW(L"\\LinkOut\\*", &found), INVALID);
  DENIED(74, Open(L"\\LinkOut", KVL_GENERIC_READ, KVL_OPEN_EXISTING), INVALID);
  DENIED(75, Open(lone, RW, KVL_CREATE_NEW), INVALID);
  DENIED(76, CreateDirectoryW(lone, 0), 0);

  /* A second link of a file outside: read, never written, replaced or deleted. */
  file = Open(L"\\Hard.txt", KVL_GENERIC_READ, KVL_OPEN_EXISTING);
  CHECK(80, file != (void*)INVALID && ReadFile(file, text, sizeof text, &done, 0) && done == 7 && CloseHandle(file));
  CHECK(81, GetFileAttributesW(L"\\Hard.txt") == (KVL_FILE_ATTRIBUTE_ARCHIVE | KVL_FILE_ATTRIBUTE_READONLY));
  DENIED(82, Open(L"\\Hard.txt", KVL_GENERIC_WRITE, KVL_OPEN_EXISTING), INVALID);
  DENIED(83, Open(L"\\Hard.txt", KVL_GENERIC_WRITE, KVL_CREATE_ALWAYS), INVALID);
  DENIED(84, Open(L"\\Hard.txt", KVL_GENERIC_WRITE, KVL_TRUNCATE_EXISTING), INVALID);
  DENIED(85, DeleteFileW(L"\\Hard.txt"), 0);

  /* A search shows what the store holds and nothing else. */
  search = FindFirstFileW(L"\\*", &found);
  CHECK(90, search != (void*)INVALID);
  do {
    CHECK(91, found.cFileName[0] == 'H' || found.cFileName[0] == 'I');  /* Hard.txt, Inside */
  } while (FindNextFileW(search, &found));
  CHECK(92, FindClose(search));
  return 0;
}
