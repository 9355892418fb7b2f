/* What the test programs share: the system's error codes they expect, and
 * the checks, each numbered, whose number the program returns when it fails. */
#ifndef CHECKS_H
#define CHECKS_H

#define ERROR_FILE_NOT_FOUND 2ul
#define ERROR_PATH_NOT_FOUND 3ul
#define ERROR_TOO_MANY_OPEN_FILES 4ul
#define ERROR_ACCESS_DENIED 5ul
#define ERROR_INVALID_HANDLE 6ul
#define ERROR_NO_MORE_FILES 18ul
#define ERROR_SHARING_VIOLATION 32ul
#define ERROR_FILE_EXISTS 80ul
#define ERROR_INVALID_PARAMETER 87ul
#define ERROR_DISK_FULL 112ul
#define ERROR_INSUFFICIENT_BUFFER 122ul
#define ERROR_INVALID_NAME 123ul
#define ERROR_MOD_NOT_FOUND 126ul
#define ERROR_NEGATIVE_SEEK 131ul
#define ERROR_DIR_NOT_EMPTY 145ul
#define ERROR_ALREADY_EXISTS 183ul
#define INVALID 0xFFFFFFFFul /* INVALID_HANDLE_VALUE, INVALID_FILE_ATTRIBUTES, ... */

#define CHECK(n, condition)     \
  do {                          \
    if (!(condition)) return n; \
  } while (0)
/* A call that fails with its failure result and `error`. */
#define FAILS(n, call, failed, error) CHECK(n, (unsigned long)(call) == (failed) && GetLastError() == (error))

#endif
