# What a phone application's developer gets, and the install step:
#
#   ${CMAKE_BINARY_DIR}/dll/Korvel.def      the module-definition file of Korvel.dll,
#                                           written from KORVEL_DLL_EXPORTS
#   ${CMAKE_BINARY_DIR}/dll/KorvelCtl.exe   the example host program (examples/KorvelCtl)
#
# KorvelCtl.exe is built like the DLL (cmake/KorvelDll.cmake): compiled for
# the phone, linked with the library's linker script at its image base and at
# a second base, and turned into a PE32 executable by kvl-elf2pe, which
# applies the same gates (build attributes, no ldrd/strd, every address word
# relocated, no static constructors, prologs and epilogs that the system's
# unwinder reads) and lets it import nothing but Korvel.dll's exports, by
# name, and the system's message box and formatted print, by ordinal.
include(GNUInstallDirs)

set(KORVEL_DOC_INSTALL_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/korvel")
set(KORVEL_PHONE_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/korvel/phone")
set(KORVEL_LAB_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/korvel/lab")
set(KORVEL_CATALOG_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/korvel/catalog")
install(FILES "${PROJECT_SOURCE_DIR}/src/api/Korvel.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/docs/phone-developers.md" DESTINATION "${KORVEL_DOC_INSTALL_DIR}")
# The catalog built into Korvel.dll, the korvel program's default catalog.
get_filename_component(_catalog "${KORVEL_CATALOG_DIR}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
install(FILES "${_catalog}/oemxip.txt" "${_catalog}/radio.txt" DESTINATION "${KORVEL_CATALOG_INSTALL_DIR}")

# The installed korvel program finds its default files (DefaultFiles.h) by
# these folders relative to its own, bin/, so that an install can be moved.
# With an absolute CMAKE_INSTALL_DATADIR or CMAKE_INSTALL_BINDIR they are
# absolute, and such an install stays where it was made.
function(korvel_from_bin out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  elseif(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  else()
    file(RELATIVE_PATH _relative "/${CMAKE_INSTALL_BINDIR}" "/${dir}")
    set(${out} "${_relative}" PARENT_SCOPE)
  endif()
endfunction()
if(TARGET korvel_cli)
  korvel_from_bin(_phone "${KORVEL_PHONE_INSTALL_DIR}")
  korvel_from_bin(_lab "${KORVEL_LAB_INSTALL_DIR}")
  korvel_from_bin(_catalog_from_bin "${KORVEL_CATALOG_INSTALL_DIR}")
  target_compile_definitions(korvel_cli PRIVATE KORVEL_INSTALLED_PHONE_DIR="${_phone}"
                             KORVEL_INSTALLED_LAB_DIR="${_lab}" KORVEL_INSTALLED_CATALOG_DIR="${_catalog_from_bin}")
endif()

if(NOT KORVEL_BUILD_DLL)
  return()
endif()

# --- Korvel.def -------------------------------------------------------------------
# The converter gives the exports ordinals 1..N in byte order of their names;
# list(SORT) orders the same way.
set(KORVEL_DEF_FILE "${CMAKE_BINARY_DIR}/dll/Korvel.def")
set(_exports ${KORVEL_DLL_EXPORTS})
list(SORT _exports)
set(_def "; Korvel.dll: the exports and their ordinals, for making an import library.\n")
string(APPEND _def "LIBRARY Korvel.dll\nEXPORTS\n")
set(_ordinal 1)
foreach(_name ${_exports})
  string(APPEND _def "    ${_name} @${_ordinal}\n")
  math(EXPR _ordinal "${_ordinal} + 1")
endforeach()
file(GENERATE OUTPUT "${KORVEL_DEF_FILE}" CONTENT "${_def}")

# --- Korvel.lib ---------------------------------------------------------------------
# The import library for the system's linkers: one COFF member per export for
# the Windows CE ARM machine (0x1C0), importing it by name from Korvel.dll,
# with the symbols NAME (a stub that jumps through the slot) and __imp_NAME
# (the slot), made by GNU dlltool for arm-wince-pe (scripts/wince-binutils.sh
# builds it and the assembler it runs). GNU dlltool writes each export's
# ordinal as its hint; the hint is to be the export's index in the DLL's name
# table, which lists the names sorted as Korvel.def does, so dlltool is given
# Korvel.def with each index in place of the ordinal. Without dlltool the
# build makes no Korvel.lib and says so.
# An empty value (as earlier configurations cached) means: look for one.
foreach(_tool DLLTOOL AS)
  if(DEFINED CACHE{KORVEL_WINCE_${_tool}} AND "$CACHE{KORVEL_WINCE_${_tool}}" STREQUAL "")
    unset(KORVEL_WINCE_${_tool} CACHE)
  endif()
endforeach()
find_program(KORVEL_WINCE_DLLTOOL NAMES arm-wince-pe-dlltool HINTS "${PROJECT_SOURCE_DIR}/build/wince-binutils"
             DOC "dlltool of binutils configured for arm-wince-pe (makes Korvel.lib)")
find_program(KORVEL_WINCE_AS NAMES arm-wince-pe-as HINTS "${PROJECT_SOURCE_DIR}/build/wince-binutils"
             DOC "the assembler of binutils configured for arm-wince-pe (run by dlltool)")
if(KORVEL_WINCE_DLLTOOL AND KORVEL_WINCE_AS)
  set(KORVEL_IMPORT_LIB "${CMAKE_BINARY_DIR}/dll/Korvel.lib")
  set(_lib_dir "${CMAKE_BINARY_DIR}/dll/obj/Korvel.lib")
  set(_lib_def "${_lib_dir}/Korvel-hints.def")
  set(_hints "; Korvel.def with each export's index in the DLL's name table in place of its ordinal.\n")
  string(APPEND _hints "LIBRARY Korvel.dll\nEXPORTS\n")
  set(_index 0)
  foreach(_name ${_exports})
    string(APPEND _hints "    ${_name} @${_index}\n")
    math(EXPR _index "${_index} + 1")
  endforeach()
  file(GENERATE OUTPUT "${_lib_def}" CONTENT "${_hints}")
  # dlltool writes its temporary files into the folder it runs in.
  add_custom_command(
    OUTPUT "${KORVEL_IMPORT_LIB}"
    COMMAND "${CMAKE_COMMAND}" -E rm -f Korvel.lib
    COMMAND "${KORVEL_WINCE_DLLTOOL}" --machine arm-wince --as "${KORVEL_WINCE_AS}" --input-def "${_lib_def}"
            --output-lib Korvel.lib
    COMMAND "${CMAKE_COMMAND}" -E copy Korvel.lib "${KORVEL_IMPORT_LIB}"
    DEPENDS "${_lib_def}"
    WORKING_DIRECTORY "${_lib_dir}"
    COMMENT "Making the import library Korvel.lib"
    VERBATIM)
  add_custom_target(Korvel_lib ALL DEPENDS "${KORVEL_IMPORT_LIB}")
else()
  set(KORVEL_IMPORT_LIB "")
  message(STATUS "No dlltool and assembler for arm-wince-pe (scripts/wince-binutils.sh builds them): "
                 "the build makes no Korvel.lib")
endif()

# --- KorvelCtl.exe ------------------------------------------------------------------
find_program(KORVEL_ARM_CC arm-none-eabi-gcc REQUIRED)
set(KORVEL_EXE_IMAGE_BASE 0x00010000 CACHE STRING "Image base of KorvelCtl.exe (64 KiB aligned)")
set(KORVEL_EXE_ENTRY WinMain)
# The system's conventions as for the DLL; C instead of C++. Loops are not
# turned into calls of memset or memcpy, which the program does not import,
# and prologs and epilogs take the forms the system's unwinder reads
# (KORVEL_ARM_CODE_FLAGS, cmake/KorvelDll.cmake).
set(KORVEL_ARM_C_FLAGS ${KORVEL_ARM_ARCH_FLAGS} ${KORVEL_ARM_CODE_FLAGS} -std=c99 -Os -ffreestanding
    -fno-short-enums -fshort-wchar -fno-common -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns
    -Wall -Wextra -Wpedantic -Werror -Wshadow -Wconversion -Wsign-conversion -Wcast-align
    -Wstrict-prototypes -Wmissing-prototypes)

set(_ctl_src "${PROJECT_SOURCE_DIR}/examples/KorvelCtl")
set(_ctl_out "${CMAKE_BINARY_DIR}/dll")
set(_ctl_obj_dir "${_ctl_out}/obj/KorvelCtl")
file(MAKE_DIRECTORY "${_ctl_obj_dir}")
# Through assembly, as the library's C++: single-register pushes become the
# prolog form that the system's unwinder reads (KorvelArmPush.cmake).
set(_ctl_o "${_ctl_obj_dir}/KorvelCtl.o")
add_custom_command(
  OUTPUT "${_ctl_o}"
  COMMAND "${KORVEL_ARM_CC}" ${KORVEL_ARM_C_FLAGS} "-I${PROJECT_SOURCE_DIR}/src/api"
          -MD -MF "${_ctl_o}.d" -MT "${_ctl_o}" -S "${_ctl_src}/KorvelCtl.c" -o "${_ctl_o}.s"
  COMMAND "${CMAKE_COMMAND}" "-DASM=${_ctl_o}.s" -P "${KORVEL_ARM_PUSH_SCRIPT}"
  COMMAND "${KORVEL_ARM_CC}" ${KORVEL_ARM_ARCH_FLAGS} -c -x assembler "${_ctl_o}.s" -o "${_ctl_o}"
  DEPENDS "${_ctl_src}/KorvelCtl.c" "${KORVEL_ARM_PUSH_SCRIPT}"
  DEPFILE "${_ctl_o}.d"
  COMMENT "Compiling KorvelCtl.c for the phone"
  VERBATIM)
korvel_arm_compile(_ctl_imports_o "${_ctl_src}/Imports.S" "${_ctl_obj_dir}/Imports.o")
set(_ctl_objects "${_ctl_o}" "${_ctl_imports_o}" ${KORVEL_ARM_RUNTIME_OBJECTS})

# The library's linker script with the program's entry point; the library's
# division routines in place of libgcc's.
foreach(_link main check)
  if(_link STREQUAL "main")
    set(_base ${KORVEL_EXE_IMAGE_BASE})
    set(_elf "${_ctl_out}/KorvelCtl.elf")
  else()
    set(_base ${KORVEL_DLL_CHECK_BASE})
    set(_elf "${_ctl_out}/KorvelCtl-check.elf")
  endif()
  add_custom_command(
    OUTPUT "${_elf}"
    COMMAND "${KORVEL_ARM_CC}" ${KORVEL_ARM_ARCH_FLAGS} -nostdlib
            "-Wl,-T,${KORVEL_DLL_LINKER_SCRIPT}" "-Wl,--defsym=KORVEL_IMAGE_BASE=${_base}"
            "-Wl,-e,${KORVEL_EXE_ENTRY}" -Wl,--emit-relocs -Wl,--gc-sections -Wl,--fatal-warnings
            "-Wl,-Map=${_elf}.map" ${_ctl_objects} -o "${_elf}"
    DEPENDS ${_ctl_objects} "${KORVEL_DLL_LINKER_SCRIPT}"
    COMMENT "Linking ${_elf} at ${_base}"
    VERBATIM)
endforeach()

set(KORVEL_CTL_EXE "${_ctl_out}/KorvelCtl.exe")
add_custom_command(
  OUTPUT "${KORVEL_CTL_EXE}" "${_ctl_out}/KorvelCtl.summary.txt"
  COMMAND kvl-elf2pe check-objects ${_ctl_objects}
  COMMAND kvl-elf2pe convert --kind exe --input "${_ctl_out}/KorvelCtl.elf"
          --rebased "${_ctl_out}/KorvelCtl-check.elf" --output "${KORVEL_CTL_EXE}" --entry ${KORVEL_EXE_ENTRY}
          --import-by-name "${_ctl_out}/Korvel.dll" --allow-import COREDLL.dll:56,858
          --summary "${_ctl_out}/KorvelCtl.summary.txt"
  DEPENDS "${_ctl_out}/KorvelCtl.elf" "${_ctl_out}/KorvelCtl-check.elf" ${_ctl_objects}
          "${_ctl_out}/Korvel.dll" kvl-elf2pe
  COMMENT "Converting KorvelCtl.elf into KorvelCtl.exe"
  VERBATIM)
add_custom_target(KorvelCtl_exe ALL DEPENDS "${KORVEL_CTL_EXE}")
add_dependencies(KorvelCtl_exe Korvel_dll)

# Korvel.cab, which installs both on the phone.
include("${PROJECT_SOURCE_DIR}/cmake/KorvelCab.cmake")

# --- Install ------------------------------------------------------------------------
# The files for the phone side by side, as they are copied to it; the lab
# DLL (the lab phone's builds) apart, for trying them on the emulated phone.
install(FILES "${_ctl_out}/Korvel.dll" "${KORVEL_CTL_EXE}" DESTINATION "${KORVEL_PHONE_INSTALL_DIR}")
install(FILES "${KORVEL_DEF_FILE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/korvel")
# An import library for the phone, not for this machine: lib/, whatever this
# machine's library folder.
if(KORVEL_IMPORT_LIB)
  install(FILES "${KORVEL_IMPORT_LIB}" DESTINATION lib)
endif()
if(TARGET Korvel-lab_dll)
  install(FILES "${_ctl_out}/Korvel-lab.dll" DESTINATION "${KORVEL_LAB_INSTALL_DIR}")
  # The catalog built into it, for `korvel identify --catalog` beside it.
  install(FILES "${PROJECT_SOURCE_DIR}/lab/catalog/oemxip.txt" "${PROJECT_SOURCE_DIR}/lab/catalog/radio.txt"
          DESTINATION "${KORVEL_LAB_INSTALL_DIR}/catalog")
endif()

if(KORVEL_BUILD_TESTS AND EXISTS "${PROJECT_SOURCE_DIR}/tests/sdk/CMakeLists.txt")
  add_subdirectory("${PROJECT_SOURCE_DIR}/tests/sdk" "${CMAKE_BINARY_DIR}/tests/sdk")
endif()
