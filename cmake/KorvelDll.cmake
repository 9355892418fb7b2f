# The Windows CE ARM build of the library: the sources of KORVEL_LIBRARY_SOURCES
# and the phone's platform binding (src/platform/wince), compiled with
# arm-none-eabi-g++, linked by GNU ld into an ELF image at a fixed base, and
# turned into a PE32 DLL by kvl-elf2pe (tools/pe).
#
#   korvel_dll(NAME CATALOG_DIR)  ->  ${CMAKE_BINARY_DIR}/dll/NAME.dll, built by `all`
#
# Each DLL is linked twice, at KORVEL_DLL_IMAGE_BASE and at
# KORVEL_DLL_CHECK_BASE; the converter fails the build unless the two images
# differ exactly at the relocated words. The build also fails on an import the
# library may not use or an import slot that no code uses, an unknown
# relocation type, any ldrd/strd, enum or wchar_t sizes other than the
# system's, static constructors, and a prolog or epilog that the system's
# unwinder could not read (the DLL's .pdata describes every function:
# tools/pe/FunctionTable.h).
option(KORVEL_BUILD_DLL "Build Korvel.dll (needs arm-none-eabi-g++)" ON)
if(NOT KORVEL_BUILD_DLL)
  return()
endif()

find_program(KORVEL_ARM_CXX arm-none-eabi-g++)
if(NOT KORVEL_ARM_CXX)
  message(FATAL_ERROR "arm-none-eabi-g++ not found: run scripts/setup.sh, "
                      "or configure with -DKORVEL_BUILD_DLL=OFF to build without the DLL")
endif()

set(KORVEL_DLL_IMAGE_BASE 0x10000000 CACHE STRING "Image base of Korvel.dll (64 KiB aligned)")
set(KORVEL_DLL_CHECK_BASE 0x21230000 CACHE STRING
    "Second image base, linked only to check that every address word has a relocation")

# The system's conventions: ARMv5T code (no ldrd/strd, which would need an
# 8-byte aligned stack), 32-bit enums, 16-bit wchar_t, nothing that needs a
# run-time library. Prologs and epilogs as the system's unwinder reads them:
# the prolog at the start of each function, not spread into its body by the
# scheduler (-mno-sched-prolog) or moved onto some paths only
# (-fno-shrink-wrap), every push an stmdb and every pop an ldmia
# (KorvelArmPush.cmake); each epilog one contiguous restore and return, so no
# call becomes a jump to another routine after the restore
# (-fno-optimize-sibling-calls).
set(KORVEL_ARM_ARCH_FLAGS -march=armv5t -marm -mthumb-interwork -mno-sched-prolog)
set(KORVEL_ARM_CODE_FLAGS -fno-shrink-wrap -fno-optimize-sibling-calls)
set(KORVEL_ARM_CXX_FLAGS ${KORVEL_ARM_ARCH_FLAGS} ${KORVEL_ARM_CODE_FLAGS} -std=c++20 -Os
    -ffreestanding -fno-short-enums -fshort-wchar -fno-common
    -ffunction-sections -fdata-sections -DKORVEL_PLATFORM_WINCE ${KORVEL_LIBRARY_FLAGS} ${KORVEL_WARNINGS})
set(KORVEL_ARM_ASM_FLAGS ${KORVEL_ARM_ARCH_FLAGS} -x assembler-with-cpp)

# What the library may import: the operations of the platform seam and the
# run-time services, by ordinal.
set(KORVEL_DLL_ALLOWED_IMPORTS
  COREDLL.dll:524,560,525,858,56,496,535,608,1041,1018,1044,1047,1043,1068,1071,1404,2005
  CEDDK.dll:8,9)
set(KORVEL_DLL_EXPORTS
  KVL_DeInit KVL_GetCPULoad KVL_GetCPUSpeed KVL_Init
  KVL_OEMXIPVersion KVL_PLL KVL_RadioVersion KVL_SetCPUSpeed)
set(KORVEL_DLL_ENTRY DllEntry)

set(_korvel_wince_dir "${PROJECT_SOURCE_DIR}/src/platform/wince")
set(KORVEL_DLL_LINKER_SCRIPT "${_korvel_wince_dir}/Korvel.ld")
set(_korvel_dll_obj_dir "${CMAKE_BINARY_DIR}/dll/obj")

# korvel_arm_compile(OUT_VAR SOURCE OBJECT): one custom command compiling
# SOURCE (absolute) into OBJECT for the phone; header dependencies via depfile.
# C++ goes through assembly, where KorvelArmPush.cmake writes single-register
# pushes and pops as stmdb and ldmia.
set(KORVEL_ARM_PUSH_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/KorvelArmPush.cmake")
function(korvel_arm_compile out_var source object)
  get_filename_component(_dir "${object}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  set(_include "-I${PROJECT_SOURCE_DIR}/${KORVEL_LIBRARY_INCLUDE_DIR}")
  if(source MATCHES "\\.S$")
    set(_commands COMMAND "${KORVEL_ARM_CXX}" ${KORVEL_ARM_ASM_FLAGS} ${_include}
                          -MD -MF "${object}.d" -c "${source}" -o "${object}")
  else()
    set(_commands
      COMMAND "${KORVEL_ARM_CXX}" ${KORVEL_ARM_CXX_FLAGS} ${_include}
              -MD -MF "${object}.d" -MT "${object}" -S "${source}" -o "${object}.s"
      COMMAND "${CMAKE_COMMAND}" "-DASM=${object}.s" -P "${KORVEL_ARM_PUSH_SCRIPT}"
      COMMAND "${KORVEL_ARM_CXX}" ${KORVEL_ARM_ARCH_FLAGS} -c -x assembler "${object}.s" -o "${object}")
  endif()
  add_custom_command(
    OUTPUT "${object}"
    ${_commands}
    DEPENDS "${source}" "${KORVEL_ARM_PUSH_SCRIPT}"
    DEPFILE "${object}.d"
    COMMENT "Compiling ${source} for the phone"
    VERBATIM)
  set(${out_var} "${object}" PARENT_SCOPE)
endfunction()

# The library's own sources and the phone binding, compiled once for all DLLs.
# The integer division routines that the compiler calls (no libgcc is linked:
# its routines have other prologs and epilogs) go into every phone image,
# KorvelCtl.exe too (KORVEL_ARM_RUNTIME_OBJECTS).
set(KORVEL_DLL_OBJECTS "")
set(KORVEL_ARM_RUNTIME_OBJECTS "")
foreach(_src ${KORVEL_LIBRARY_SOURCES}
        src/platform/wince/PlatformBinding.cpp
        src/platform/wince/ImportSlots.S
        src/platform/wince/Forwarders.S
        src/platform/wince/Division.cpp
        src/platform/wince/DivisionAbi.S)
  korvel_arm_compile(_obj "${PROJECT_SOURCE_DIR}/${_src}" "${_korvel_dll_obj_dir}/${_src}.o")
  list(APPEND KORVEL_DLL_OBJECTS "${_obj}")
  if(_src MATCHES "/Division")
    list(APPEND KORVEL_ARM_RUNTIME_OBJECTS "${_obj}")
  endif()
endforeach()
add_custom_target(korvel_dll_objects DEPENDS ${KORVEL_DLL_OBJECTS})

# korvel_arm_link(ELF BASE OBJECTS...): links the library image at BASE, from
# its own objects alone (no libgcc: a run-time routine that the compiler calls
# and the objects do not define fails the link). Every linker warning fails
# it; the objects' build attributes are checked by `kvl-elf2pe check-objects`.
function(korvel_arm_link elf base)
  set(_undefined "")
  foreach(_sym ${KORVEL_DLL_EXPORTS})
    list(APPEND _undefined "-Wl,--undefined=${_sym}")
  endforeach()
  add_custom_command(
    OUTPUT "${elf}"
    COMMAND "${KORVEL_ARM_CXX}" ${KORVEL_ARM_ARCH_FLAGS} -nostdlib
            "-Wl,-T,${KORVEL_DLL_LINKER_SCRIPT}" "-Wl,--defsym=KORVEL_IMAGE_BASE=${base}"
            -Wl,--emit-relocs -Wl,--use-blx -Wl,--gc-sections -Wl,--fatal-warnings
            ${_undefined} "-Wl,-Map=${elf}.map"
            ${ARGN} -o "${elf}"
    DEPENDS ${ARGN} "${KORVEL_DLL_LINKER_SCRIPT}"
    COMMENT "Linking ${elf} at ${base}"
    VERBATIM)
endfunction()

# korvel_dll(NAME CATALOG_DIR): ${CMAKE_BINARY_DIR}/dll/NAME.dll with the
# catalog of CATALOG_DIR (absolute, or relative to the calling directory),
# built by `all` through the target NAME_dll. NAME.summary.txt beside it
# lists the sections, the relocation count and the largest tables.
function(korvel_dll name catalog_dir)
  get_filename_component(_catalog "${catalog_dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_out "${CMAKE_BINARY_DIR}/dll")
  korvel_catalog_sources(_catalog_cpp "${_catalog}" "dll-${name}")
  korvel_arm_compile(_catalog_obj "${_catalog_cpp}" "${_out}/obj/catalog-${name}.o")
  set(_objects ${KORVEL_DLL_OBJECTS} "${_catalog_obj}")

  korvel_arm_link("${_out}/${name}.elf" ${KORVEL_DLL_IMAGE_BASE} ${_objects})
  korvel_arm_link("${_out}/${name}-check.elf" ${KORVEL_DLL_CHECK_BASE} ${_objects})

  set(_convert_args "")
  foreach(_sym ${KORVEL_DLL_EXPORTS})
    list(APPEND _convert_args --export ${_sym})
  endforeach()
  foreach(_allowed ${KORVEL_DLL_ALLOWED_IMPORTS})
    list(APPEND _convert_args --allow-import ${_allowed})
  endforeach()
  add_custom_command(
    OUTPUT "${_out}/${name}.dll" "${_out}/${name}.summary.txt"
    COMMAND kvl-elf2pe check-objects ${_objects}
    COMMAND kvl-elf2pe convert --input "${_out}/${name}.elf" --rebased "${_out}/${name}-check.elf"
            --output "${_out}/${name}.dll" --dll-name Korvel.dll --entry ${KORVEL_DLL_ENTRY}
            ${_convert_args} --summary "${_out}/${name}.summary.txt"
    DEPENDS "${_out}/${name}.elf" "${_out}/${name}-check.elf" ${_objects} kvl-elf2pe
    COMMENT "Converting ${name}.elf into ${name}.dll"
    VERBATIM)
  add_custom_target(${name}_dll ALL DEPENDS "${_out}/${name}.dll")
  add_dependencies(${name}_dll korvel_dll_objects)
endfunction()

korvel_dll(Korvel "${KORVEL_CATALOG_DIR}")
korvel_dll(Korvel-testcat "${PROJECT_SOURCE_DIR}/tests/data/catalog")

if(KORVEL_BUILD_TESTS AND EXISTS "${PROJECT_SOURCE_DIR}/tests/dll/CMakeLists.txt")
  add_subdirectory("${PROJECT_SOURCE_DIR}/tests/dll" "${CMAKE_BINARY_DIR}/tests/dll")
endif()
