/* The entry point of a program in two roles, one per process: its command
 * line "first" runs First(), any other Second(). */
#include "KorvelPhone.h"

static int First(void);
static int Second(void);

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  (void)instance;
  (void)previous;
  (void)show;
  return commandLine[0] == 'f' ? First() : Second();
}
