/* Shows message boxes one after another, each with its own number and the
 * program's tag: the command line is the tag (one letter), a blank and how
 * many boxes ("A 600"). Two copies started at once take turns at every box. */
#include "KorvelPhone.h"

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  (void)instance;
  (void)previous;
  (void)show;
  unsigned long count = 0, i;
  const KVL_WCHAR* d;
  KVL_WCHAR text[32];
  for (d = commandLine + 1; *d != 0; ++d) {
    if (*d >= '0' && *d <= '9') count = count * 10 + (unsigned long)(*d - '0');
  }
  for (i = 1; i <= count; ++i) {
    wsprintfW(text, L"%c%u", commandLine[0], (unsigned)i);
    MessageBoxW(0, text, L"box", KVL_MB_OK);
  }
  return 0;
}
