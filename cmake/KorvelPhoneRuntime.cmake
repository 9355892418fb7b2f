# The run-time routines that phone programs link as they need them, in one
# archive (libkorvel_phone.a: a program links only the routines it calls):
#
# qsort (sdk/Sort.c), which calls back into the program and so is built into it.
#
# The start routine of a C++ program and the C++ run time (sdk/PhoneStart.cpp,
# sdk/CxxRuntime.cpp), compiled with the phone programs' C++ flags.
#
# The compiler's soft-float routines: libgcc's soft-fp C
# sources, from the source of the installed arm-none-eabi compiler (Debian's
# gcc-arm-none-eabi-source), compiled with the phone's code flags so that
# every routine has the prolog and epilog forms the system's unwinder reads
# (libgcc's own ARM routines are assembly in other forms); with them the
# run-time ABI's comparisons (sdk/SoftFloatCompare.c). The sources are
# libgcc's, under its run-time library exception.
#
# Sets KORVEL_PHONE_ARCHIVE and the target korvel_phone_runtime.
find_file(KORVEL_GCC_SOURCE_TARBALL gcc-arm-none-eabi-source.tar.xz PATHS /usr/src NO_DEFAULT_PATH)
if(NOT KORVEL_GCC_SOURCE_TARBALL)
  message(FATAL_ERROR "The compiler's source (gcc-arm-none-eabi-source) is not installed: run scripts/setup.sh")
endif()
find_program(KORVEL_ARM_AR arm-none-eabi-ar REQUIRED)

set(_softfp_dir "${CMAKE_BINARY_DIR}/phone-runtime")
set(_softfp_src "${_softfp_dir}/src")
# Extracted at configure time, once per tarball: the soft-fp folder, the ARM
# machine header and longlong.h.
set(_stamp "${_softfp_dir}/extracted-from")
set(_from "")
if(EXISTS "${_stamp}")
  file(READ "${_stamp}" _from)
endif()
if(NOT _from STREQUAL KORVEL_GCC_SOURCE_TARBALL)
  file(REMOVE_RECURSE "${_softfp_src}")
  file(MAKE_DIRECTORY "${_softfp_src}")
  execute_process(
    COMMAND tar -xJf "${KORVEL_GCC_SOURCE_TARBALL}" -C "${_softfp_src}" --wildcards
            "*libgcc/soft-fp/*" "*libgcc/config/arm/sfp-machine.h" "*include/longlong.h"
    RESULT_VARIABLE _status)
  file(GLOB_RECURSE _machine "${_softfp_src}/*sfp-machine.h")
  if(NOT _status EQUAL 0 OR NOT _machine)
    message(FATAL_ERROR "Cannot extract the soft-float sources from ${KORVEL_GCC_SOURCE_TARBALL}")
  endif()
  file(WRITE "${_stamp}" "${KORVEL_GCC_SOURCE_TARBALL}")
endif()
file(GLOB_RECURSE _machine "${_softfp_src}/*sfp-machine.h")
file(GLOB_RECURSE _longlong "${_softfp_src}/*longlong.h")
get_filename_component(_root "${_machine}" DIRECTORY)
get_filename_component(_root "${_root}/../../.." ABSOLUTE)
set(_softfp_headers "${_softfp_dir}/include")
file(MAKE_DIRECTORY "${_softfp_headers}")
file(COPY "${_machine}" "${_longlong}" DESTINATION "${_softfp_headers}")

# Single and double precision: arithmetic, negation, the three-way and
# unordered comparisons, conversions to and from 32- and 64-bit integers and
# between the two precisions. sfp-machine.h gives them their run-time ABI names.
set(_routines
  addsf3 subsf3 mulsf3 divsf3 negsf2 eqsf2 lesf2 gesf2 unordsf2
  fixsfsi fixunssfsi fixsfdi fixunssfdi floatsisf floatunsisf floatdisf floatundisf
  adddf3 subdf3 muldf3 divdf3 negdf2 eqdf2 ledf2 gedf2 unorddf2
  fixdfsi fixunsdfsi fixdfdi fixunsdfdi floatsidf floatunsidf floatdidf floatundidf
  extendsfdf2 truncdfsf2)
# Their code as the phone's (KORVEL_ARM_C_FLAGS) in GNU C, without
# warnings (the sources are not ours). Rounding is to nearest; the exception
# flags are computed and dropped, as nothing on the phone reads them.
set(_softfp_flags ${KORVEL_ARM_ARCH_FLAGS} ${KORVEL_ARM_CODE_FLAGS} -std=gnu99 -Os -ffreestanding
    -fno-short-enums -fshort-wchar -fno-common -ffunction-sections -fdata-sections
    -fno-tree-loop-distribute-patterns -fno-builtin -w
    "-I${_softfp_headers}" "-I${_root}/libgcc/soft-fp")
set(_objects "")
foreach(_routine ${_routines} SoftFloatCompare Sort PhoneStart CxxRuntime)
  set(_compiler "${KORVEL_ARM_CC}")
  if(_routine MATCHES "^(SoftFloatCompare|Sort)$")
    set(_source "${PROJECT_SOURCE_DIR}/sdk/${_routine}.c")
    set(_flags ${KORVEL_ARM_C_FLAGS})
  elseif(_routine MATCHES "PhoneStart|CxxRuntime")
    set(_source "${PROJECT_SOURCE_DIR}/sdk/${_routine}.cpp")
    set(_compiler "${KORVEL_ARM_CXX}")
    set(_flags ${KORVEL_PHONE_CXX_FLAGS} -Wall -Wextra -Wpedantic -Werror "-I${PROJECT_SOURCE_DIR}/src/api")
  else()
    set(_source "${_root}/libgcc/soft-fp/${_routine}.c")
    set(_flags ${_softfp_flags})
  endif()
  set(_o "${_softfp_dir}/obj/${_routine}.o")
  add_custom_command(
    OUTPUT "${_o}"
    COMMAND "${_compiler}" ${_flags} -MD -MF "${_o}.d" -MT "${_o}" -S "${_source}" -o "${_o}.s"
    COMMAND "${CMAKE_COMMAND}" "-DASM=${_o}.s" -P "${KORVEL_ARM_PUSH_SCRIPT}"
    COMMAND "${KORVEL_ARM_CC}" ${KORVEL_ARM_ARCH_FLAGS} -c -x assembler "${_o}.s" -o "${_o}"
    DEPENDS "${_source}" "${KORVEL_ARM_PUSH_SCRIPT}"
    DEPFILE "${_o}.d"
    COMMENT "Compiling the run-time routine ${_routine} for the phone"
    VERBATIM)
  list(APPEND _objects "${_o}")
endforeach()
file(MAKE_DIRECTORY "${_softfp_dir}/obj")
set(KORVEL_PHONE_ARCHIVE "${_softfp_dir}/libkorvel_phone.a")
add_custom_command(
  OUTPUT "${KORVEL_PHONE_ARCHIVE}"
  COMMAND kvl-elf2pe check-objects ${_objects}
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${KORVEL_PHONE_ARCHIVE}"
  COMMAND "${KORVEL_ARM_AR}" rcsD "${KORVEL_PHONE_ARCHIVE}" ${_objects}
  DEPENDS ${_objects} kvl-elf2pe
  COMMENT "Checking and archiving the phone programs' run-time routines"
  VERBATIM)
add_custom_target(korvel_phone_runtime ALL DEPENDS "${KORVEL_PHONE_ARCHIVE}")
