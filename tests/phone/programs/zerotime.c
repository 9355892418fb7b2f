/* A program stuck in a loop of blocking calls that take no time: Sleep(0),
 * or (command line "box") a message box the user answers at once. */
#include "KorvelPhone.h"

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  (void)instance;
  (void)previous;
  (void)show;
  const int boxes = commandLine != 0 && commandLine[0] == 'b';
  for (;;) {
    if (boxes) {
      MessageBoxW(0, L"again", L"zerotime", KVL_MB_OK);
    } else {
      Sleep(0);
    }
  }
}
