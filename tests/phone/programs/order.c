/* Shows a box, sleeps, shows a box again: the boxes of several copies show
 * the order in which the scheduler runs them. The command line is the
 * box's text, a blank and the sleep in milliseconds ("A 100"). */
#include "KorvelPhone.h"

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  (void)instance;
  (void)previous;
  (void)show;
  unsigned long ms = 0;
  const KVL_WCHAR* digits = commandLine;
  while (*digits != 0 && *digits != ' ') ++digits;
  for (const KVL_WCHAR* d = digits; *d != 0; ++d) {
    if (*d >= '0' && *d <= '9') ms = ms * 10 + (unsigned long)(*d - '0');
  }
  MessageBoxW(0, commandLine, L"before", KVL_MB_OK);
  Sleep(ms);
  MessageBoxW(0, commandLine, L"after", KVL_MB_OK);
  return 0;
}
