# Writes a help2man include file (OUT) with a section per subcommand of
# PROGRAM, each its --help text, so that the man page documents every
# command. The subcommands are those the program's own --help lists under
# "Subcommands:", and theirs in turn ("capture oemxip" for a nested one), so
# a subcommand the program gains is in its man page without more ado.
# The program's path shows as its name, a default file of the build (in
# BUILD_DLL_DIR or the catalog BUILD_CATALOG_DIR) by its name alone: where it
# is depends on where the program runs. A last section names the reference
# pages installed beside the man pages.
# cmake -DPROGRAM=... -DBUILD_DLL_DIR=... -DBUILD_CATALOG_DIR=... -DOUT=... -P ManPageCommands.cmake

# The --help text of PROGRAM with the words of COMMAND (a ;-list) into VAR.
# Wrapped for the man page's section indent, so that the page fits 80 columns.
function(korvel_help var command)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env COLUMNS=72 "${PROGRAM}" ${command} --help
                  OUTPUT_VARIABLE _help RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    string(REPLACE ";" " " _shown "${command}")
    message(FATAL_ERROR "${PROGRAM} ${_shown} --help failed: ${_status}")
  endif()
  set(${var} "${_help}" PARENT_SCOPE)
endfunction()

# The subcommands that HELP lists (the words at the start of each line under
# "Subcommands:", up to the blank line) into VAR.
function(korvel_listed_subcommands var help)
  set(_found "")
  string(FIND "${help}" "\nSubcommands:\n" _at)
  if(NOT _at EQUAL -1)
    math(EXPR _at "${_at} + 14")
    string(SUBSTRING "${help}" ${_at} -1 _rest)
    string(FIND "${_rest}" "\n\n" _end)
    if(NOT _end EQUAL -1)
      string(SUBSTRING "${_rest}" 0 ${_end} _rest)
    endif()
    string(REPLACE "\n" ";" _lines "${_rest}")
    foreach(_line ${_lines})
      if(_line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
        list(APPEND _found "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  set(${var} "${_found}" PARENT_SCOPE)
endfunction()

# Appends to OUT the section of COMMAND (a ;-list of words), or, for one that
# has subcommands of its own, theirs.
function(korvel_write_command command)
  korvel_help(_help "${command}")
  korvel_listed_subcommands(_subcommands "${_help}")
  if(_subcommands)
    foreach(_sub ${_subcommands})
      korvel_write_command("${command};${_sub}")
    endforeach()
    return()
  endif()
  get_filename_component(_name "${PROGRAM}" NAME)
  string(REPLACE "${PROGRAM}" "${_name}" _help "${_help}")
  if(BUILD_DLL_DIR)
    string(REPLACE "${BUILD_DLL_DIR}/" "" _help "${_help}")
  endif()
  if(BUILD_CATALOG_DIR)
    string(REPLACE "${BUILD_CATALOG_DIR}" "catalog/" _help "${_help}")
  endif()
  string(REPLACE "\\" "\\e" _help "${_help}")
  string(REGEX REPLACE "\n\\." "\n\\\\&." _help "${_help}")
  # A line that begins with [ would start a section of help2man's include file.
  string(REGEX REPLACE "\n\\[" "\n\\\\&[" _help "${_help}")
  string(REPLACE ";" " " _title "${command}")
  file(APPEND "${OUT}" ".SS ${_title}\n.nf\n${_help}.fi\n")
endfunction()

file(WRITE "${OUT}" "[COMMANDS]\n")
korvel_help(_top "")
korvel_listed_subcommands(_commands "${_top}")
foreach(_command ${_commands})
  korvel_write_command("${_command}")
endforeach()
file(APPEND "${OUT}" "[SEE ALSO]
The reference pages, installed in
.I share/doc/korvel
under the installation's prefix:
.I korvel.md
(the korvel program),
.I library.md
(Korvel.dll),
.I phone-developers.md
(phone programs, the kit, Korvel.cab),
.I korvelctl.md
(KorvelCtl.exe and its governor),
.I developing.md
(building and testing Korvel), and
.I catalog-format.md
(the catalog files).
")
