// What freestanding C++ needs of its run time on the phone: new and delete
// over the system's heap (COREDLL.dll's malloc and free), the registration
// of static destructors and exit functions (run by the start routine,
// PhoneStart.cpp, after WinMain returns), and the pure virtual call.
//
// There are no exceptions: a new that cannot get memory gives a null
// pointer, as the system's own compilers' new does, and the programs are
// compiled with -fcheck-new, so that no constructor runs on it. A pure
// virtual call ends the program with a fault (a call of address 0).
#include <stddef.h>

extern "C" {
void* malloc(size_t bytes);
void free(void* block);

void* __dso_handle = &__dso_handle;

int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
int __aeabi_atexit(void* argument, void (*function)(void*), void* dso);
int atexit(void (*function)());
void KvlRunExitFunctions();
void __cxa_pure_virtual();
}

namespace {

struct ExitFunction {
  void (*Function)(void*);
  void* Argument;
  ExitFunction* Next;  // registered before this one
};

ExitFunction* exitFunctions = nullptr;

void* Allocate(size_t bytes) { return malloc(bytes == 0 ? 1 : bytes); }

void CallWithoutArgument(void* function) { reinterpret_cast<void (*)()>(function)(); }

}  // namespace

extern "C" {

int __cxa_atexit(void (*function)(void*), void* argument, void* dso) {
  (void)dso;
  auto* entry = static_cast<ExitFunction*>(malloc(sizeof(ExitFunction)));
  if (entry == nullptr) return -1;
  entry->Function = function;
  entry->Argument = argument;
  entry->Next = exitFunctions;
  exitFunctions = entry;
  return 0;
}

// The ARM run-time ABI's form, with the first two arguments swapped.
int __aeabi_atexit(void* argument, void (*function)(void*), void* dso) {
  return __cxa_atexit(function, argument, dso);
}

int atexit(void (*function)()) {
  return __cxa_atexit(CallWithoutArgument, reinterpret_cast<void*>(function), nullptr);
}

// Last registered, first run; each entry is taken off the list before it
// runs, so one that registers another (allowed while exiting) runs that too.
void KvlRunExitFunctions() {
  while (exitFunctions != nullptr) {
    ExitFunction* entry = exitFunctions;
    exitFunctions = entry->Next;
    void (*function)(void*) = entry->Function;
    void* argument = entry->Argument;
    free(entry);
    function(argument);
  }
}

void __cxa_pure_virtual() {
  void (*volatile nowhere)() = nullptr;
  nowhere();
}

}  // extern "C"

void* operator new(size_t bytes) { return Allocate(bytes); }
void* operator new[](size_t bytes) { return Allocate(bytes); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
