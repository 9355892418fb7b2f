# The library's own sources: one list for the host build and the ARM DLL.
# Paths are relative to the repository root. The catalog tables and the
# platform backend are added by each build.
set(KORVEL_LIBRARY_SOURCES
  src/api/CPULoad.cpp
  src/api/DllEntry.cpp
  src/api/ErrorMessage.cpp
  src/api/InitDeInit.cpp
  src/api/LibraryState.cpp
  src/api/TextQueries.cpp
  src/clock/GetCPUSpeed.cpp
  src/clock/SetCPUSpeed.cpp
  src/hw/ClockRegs.cpp
  src/hw/PhysMem.cpp
  src/ident/Identify.cpp
  src/ident/MD5.cpp
)
# Include root for the library's own headers ("api/Korvel.h", "platform/Platform.h").
set(KORVEL_LIBRARY_INCLUDE_DIR src)

# Flags that keep the library freestanding-clean on every build.
set(KORVEL_LIBRARY_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
