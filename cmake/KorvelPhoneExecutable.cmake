# korvel_add_phone_executable(NAME SOURCE... [NO_DEFAULT_IMPORTS]
#                             [OUTPUT_DIRECTORY DIR] [IMAGE_BASE ADDR] [ENTRY SYMBOL]
#                             [COMPILE_OPTIONS OPTION...] [INCLUDE_DIRECTORIES DIR...]
#                             [ALLOW_IMPORTS DLL:ORDINAL,...]
#                             [ALLOW_IMPORT_NAMES DLL:FUNCTION,...])
#
# Builds NAME.exe, a Windows CE program for the phone, into DIR (default: the
# current binary folder), through the target NAME_exe (built by `all`):
#
# - each C source (.c) compiled by arm-none-eabi-gcc, and each C++ source
#   (.cpp, .cc, .cxx) by arm-none-eabi-g++, through assembly, where
#   KorvelArmPush.cmake writes single-register pushes as the system's prolog
#   form; each assembly source (.S) assembled after the preprocessor;
# - unless NO_DEFAULT_IMPORTS, PhoneImports.S with them: Korvel.dll's exports
#   by name and the COREDLL.dll functions it lists by ordinal, of which the
#   program imports only those it calls;
# - linked twice, at ADDR (default 0x00010000, the base of a program in its
#   process slot) and at a second base, with the library's integer division
#   routines in place of libgcc (whose routines have other prologs and
#   epilogs; no libgcc is linked);
# - turned into a PE32 executable by kvl-elf2pe convert --kind exe, entry
#   point SYMBOL (default WinMain; with a C++ source, KorvelStart, which runs
#   the static constructors, WinMain, then the destructors), which refuses what the system could not
#   load or unwind and any import but Korvel.dll's exports (the hints read
#   from the DLL) and those of ALLOW_IMPORTS (default: PhoneImports.S's, by
#   ordinal, and its COREDLL.dll functions imported by name) and
#   ALLOW_IMPORT_NAMES (functions of a library of ALLOW_IMPORTS imported by
#   name; only with ALLOW_IMPORTS).
#
# Sources are relative to the current source folder. NAME.summary.txt
# beside the program lists its sections and imports. The target's property
# KORVEL_EXE holds the program's path.
#
# Set by whoever includes this file (cmake/KorvelSdk.cmake in the project's
# build, KorvelConfig.cmake in an install):
#   KORVEL_PHONE_CC, KORVEL_PHONE_CXX, KORVEL_PHONE_ARCH_FLAGS, KORVEL_PHONE_C_FLAGS,
#   KORVEL_PHONE_CXX_FLAGS, KORVEL_PHONE_ASM_FLAGS,
#   KORVEL_PHONE_INCLUDE_DIRS, KORVEL_PHONE_PUSH_SCRIPT, KORVEL_PHONE_LINKER_SCRIPT,
#   KORVEL_PHONE_CHECK_BASE, KORVEL_PHONE_RUNTIME_OBJECTS, KORVEL_PHONE_IMPORTS,
#   KORVEL_PHONE_ELF2PE, KORVEL_PHONE_DLL
#   and, in the project's build, KORVEL_PHONE_DEPENDS (targets that make the last two).
function(korvel_add_phone_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_DEFAULT_IMPORTS" "OUTPUT_DIRECTORY;IMAGE_BASE;ENTRY"
                        "COMPILE_OPTIONS;INCLUDE_DIRECTORIES;ALLOW_IMPORTS;ALLOW_IMPORT_NAMES")
  set(_sources ${arg_UNPARSED_ARGUMENTS})
  if(NOT _sources)
    message(FATAL_ERROR "korvel_add_phone_executable(${name}): no sources")
  endif()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}")
  if(arg_OUTPUT_DIRECTORY)
    get_filename_component(_out "${arg_OUTPUT_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(_base 0x00010000)
  if(arg_IMAGE_BASE)
    set(_base ${arg_IMAGE_BASE})
  endif()
  set(_entry WinMain)
  if(arg_ENTRY)
    set(_entry ${arg_ENTRY})
  endif()
  if(NOT arg_NO_DEFAULT_IMPORTS)
    list(APPEND _sources "${KORVEL_PHONE_IMPORTS}")
  endif()
  set(_allowed ${arg_ALLOW_IMPORTS})
  set(_allowed_NAMES ${arg_ALLOW_IMPORT_NAMES})
  if(NOT arg_ALLOW_IMPORTS AND NOT arg_NO_DEFAULT_IMPORTS)
    korvel_phone_import_ordinals(_allowed "${KORVEL_PHONE_IMPORTS}")
  endif()

  set(_includes "")
  foreach(_dir ${arg_INCLUDE_DIRECTORIES})
    get_filename_component(_dir "${_dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND _includes "-I${_dir}")
  endforeach()
  foreach(_dir ${KORVEL_PHONE_INCLUDE_DIRS})
    list(APPEND _includes "-I${_dir}")
  endforeach()

  set(_cxx FALSE)
  set(_obj_dir "${_out}/obj/${name}")
  file(MAKE_DIRECTORY "${_obj_dir}")
  set(_objects "")
  foreach(_source ${_sources})
    get_filename_component(_source "${_source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(_stem "${_source}" NAME_WE)
    set(_o "${_obj_dir}/${_stem}.o")
    list(FIND _objects "${_o}" _seen)
    if(NOT _seen EQUAL -1)
      message(FATAL_ERROR "korvel_add_phone_executable(${name}): two sources named ${_stem}")
    endif()
    if(_source MATCHES "[.]S$")
      set(_commands COMMAND "${KORVEL_PHONE_CC}" ${KORVEL_PHONE_ASM_FLAGS} ${_includes}
                            -MD -MF "${_o}.d" -MT "${_o}" -c "${_source}" -o "${_o}")
    elseif(_source MATCHES "[.](c|cpp|cc|cxx)$")
      if(_source MATCHES "[.]c$")
        set(_compile "${KORVEL_PHONE_CC}" ${KORVEL_PHONE_C_FLAGS})
      else()
        if(NOT KORVEL_PHONE_CXX)
          message(FATAL_ERROR "korvel_add_phone_executable(${name}): no arm-none-eabi-g++ for ${_source}")
        endif()
        set(_compile "${KORVEL_PHONE_CXX}" ${KORVEL_PHONE_CXX_FLAGS})
        set(_cxx TRUE)
      endif()
      set(_commands
        COMMAND ${_compile} ${arg_COMPILE_OPTIONS} ${_includes}
                -MD -MF "${_o}.d" -MT "${_o}" -S "${_source}" -o "${_o}.s"
        COMMAND "${CMAKE_COMMAND}" "-DASM=${_o}.s" -P "${KORVEL_PHONE_PUSH_SCRIPT}"
        COMMAND "${KORVEL_PHONE_CC}" ${KORVEL_PHONE_ARCH_FLAGS} -c -x assembler "${_o}.s" -o "${_o}")
    else()
      message(FATAL_ERROR "korvel_add_phone_executable(${name}): ${_source} is neither C (.c), C++ (.cpp) "
                          "nor assembly (.S)")
    endif()
    add_custom_command(
      OUTPUT "${_o}"
      ${_commands}
      DEPENDS "${_source}" "${KORVEL_PHONE_PUSH_SCRIPT}"
      DEPFILE "${_o}.d"
      COMMENT "Compiling ${_source} for the phone"
      VERBATIM)
    list(APPEND _objects "${_o}")
  endforeach()
  list(APPEND _objects ${KORVEL_PHONE_RUNTIME_OBJECTS})
  # A C++ program starts in the kit's start routine, which runs its static
  # constructors, WinMain and its destructors (PhoneStart.cpp).
  set(_start_args "")
  if(_cxx AND NOT arg_ENTRY)
    set(_entry KorvelStart)
    set(_start_args "-Wl,--defsym=KORVEL_CONSTRUCTORS_RUN=1")
  endif()

  # Linked at the program's base and at a second one: the converter relocates
  # exactly the words in which the two differ.
  foreach(_link main check)
    if(_link STREQUAL "main")
      set(_at ${_base})
      set(_elf "${_out}/${name}.elf")
    else()
      set(_at ${KORVEL_PHONE_CHECK_BASE})
      set(_elf "${_out}/${name}-check.elf")
    endif()
    add_custom_command(
      OUTPUT "${_elf}"
      COMMAND "${KORVEL_PHONE_CC}" ${KORVEL_PHONE_ARCH_FLAGS} -nostdlib
              "-Wl,-T,${KORVEL_PHONE_LINKER_SCRIPT}" "-Wl,--defsym=KORVEL_IMAGE_BASE=${_at}"
              "-Wl,-e,${_entry}" "-Wl,-u,${_entry}" ${_start_args} -Wl,--emit-relocs -Wl,--gc-sections -Wl,--fatal-warnings
              "-Wl,-Map=${_elf}.map" ${_objects} -o "${_elf}"
      DEPENDS ${_objects} "${KORVEL_PHONE_LINKER_SCRIPT}"
      COMMENT "Linking ${_elf} at ${_at}"
      VERBATIM)
  endforeach()

  set(_allow_args "")
  foreach(_import ${_allowed})
    list(APPEND _allow_args --allow-import ${_import})
  endforeach()
  foreach(_import ${_allowed_NAMES})
    list(APPEND _allow_args --allow-import-name ${_import})
  endforeach()
  # Archives (the soft-float routines) were checked when they were made.
  set(_checked_objects ${_objects})
  list(FILTER _checked_objects EXCLUDE REGEX "[.]a$")
  set(_exe "${_out}/${name}.exe")
  add_custom_command(
    OUTPUT "${_exe}" "${_out}/${name}.summary.txt"
    COMMAND "${KORVEL_PHONE_ELF2PE}" check-objects ${_checked_objects}
    COMMAND "${KORVEL_PHONE_ELF2PE}" convert --kind exe --input "${_out}/${name}.elf"
            --rebased "${_out}/${name}-check.elf" --output "${_exe}" --entry ${_entry}
            --import-by-name "${KORVEL_PHONE_DLL}" ${_allow_args}
            --summary "${_out}/${name}.summary.txt"
    DEPENDS "${_out}/${name}.elf" "${_out}/${name}-check.elf" ${_objects} "${KORVEL_PHONE_DLL}"
            ${KORVEL_PHONE_ELF2PE}
    COMMENT "Converting ${name}.elf into ${name}.exe"
    VERBATIM)
  add_custom_target(${name}_exe ALL DEPENDS "${_exe}")
  if(KORVEL_PHONE_DEPENDS)
    add_dependencies(${name}_exe ${KORVEL_PHONE_DEPENDS})
  endif()
  set_target_properties(${name}_exe PROPERTIES KORVEL_EXE "${_exe}")
endfunction()

# korvel_phone_import_ordinals(OUT_VAR IMPORTS_S): the by-ordinal imports that
# an imports file declares ("import SLOT, ORDINAL" under "import_library
# DLL"), as DLL:ORDINAL,... for kvl-elf2pe --allow-import; and in
# OUT_VAR_NAMES the functions of those libraries that it imports by name
# ("import_by_name NAME"), as DLL:NAME,... for --allow-import-name.
function(korvel_phone_import_ordinals out_var imports)
  file(STRINGS "${imports}" _lines REGEX "^[ \t]*(import_library|import|import_by_name)[ \t]")
  set(_result "")
  set(_names_result "")
  set(_dll "")
  set(_ordinals "")
  set(_names "")
  foreach(_line ${_lines} "import_library \"\"")
    if(_line MATCHES "^[ \t]*import_library[ \t]+\"([^\"]*)\"")
      if(_dll AND _ordinals)
        string(REPLACE ";" "," _ordinals "${_ordinals}")
        list(APPEND _result "${_dll}:${_ordinals}")
        if(_names)
          string(REPLACE ";" "," _names "${_names}")
          list(APPEND _names_result "${_dll}:${_names}")
        endif()
      endif()
      set(_dll "${CMAKE_MATCH_1}")
      set(_ordinals "")
      set(_names "")
    elseif(_line MATCHES "^[ \t]*import_by_name[ \t]+([A-Za-z_0-9]+)")
      list(APPEND _names ${CMAKE_MATCH_1})
    elseif(_line MATCHES "^[ \t]*import[ \t]+[A-Za-z_0-9]+[ \t]*,[ \t]*([0-9]+)")
      list(APPEND _ordinals ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out_var} ${_result} PARENT_SCOPE)
  set(${out_var}_NAMES ${_names_result} PARENT_SCOPE)
endfunction()
