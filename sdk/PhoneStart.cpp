// The start of a phone program written in C++ (korvel_add_phone_executable
// makes it the entry point when a source is C++): its static constructors,
// in the order the linker gives them (priority, then link order), then
// WinMain; when WinMain returns, the destructors and exit functions
// registered meanwhile in the reverse order of their registration, then the
// image's own destructors. WinMain's result is the process's exit code.
#include "Korvel.h"

extern "C" {

using KvlStartFunction = void (*)();

// Placed by the linker script around the image's .init_array and .fini_array.
extern KvlStartFunction __kvl_init_array_start[];
extern KvlStartFunction __kvl_init_array_end[];
extern KvlStartFunction __kvl_fini_array_start[];
extern KvlStartFunction __kvl_fini_array_end[];

int WinMain(void* instance, void* previousInstance, KVL_WCHAR* commandLine, int showState);
void KvlRunExitFunctions();
int KorvelStart(void* instance, void* previousInstance, KVL_WCHAR* commandLine, int showState);

int KorvelStart(void* instance, void* previousInstance, KVL_WCHAR* commandLine, int showState) {
  for (KvlStartFunction* f = __kvl_init_array_start; f != __kvl_init_array_end; ++f) (*f)();
  const int result = WinMain(instance, previousInstance, commandLine, showState);
  KvlRunExitFunctions();
  for (KvlStartFunction* f = __kvl_fini_array_end; f != __kvl_fini_array_start;) (*--f)();
  return result;
}

}  // extern "C"
