# Writes a help2man include file (OUT) with a section per subcommand of
# PROGRAM (SUBCOMMANDS, a ;-list, "capture oemxip" for a nested one), each its
# --help text, so that the man page documents every command.
# The program's path shows as its name, a default file of the build (in
# BUILD_DLL_DIR or the catalog BUILD_CATALOG_DIR) by its name alone: where it
# is depends on where the program runs.
# cmake -DPROGRAM=... -DSUBCOMMANDS=... -DBUILD_DLL_DIR=... -DBUILD_CATALOG_DIR=... -DOUT=... -P ManPageCommands.cmake
file(WRITE "${OUT}" "[COMMANDS]\n")
foreach(_command ${SUBCOMMANDS})
  separate_arguments(_words UNIX_COMMAND "${_command}")
  # Wrapped for the section's indent, so that the page fits 80 columns.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env COLUMNS=72 "${PROGRAM}" ${_words} --help
                  OUTPUT_VARIABLE _help RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${_command} --help failed: ${_status}")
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
  file(APPEND "${OUT}" ".SS ${_command}\n.nf\n${_help}.fi\n")
endforeach()
