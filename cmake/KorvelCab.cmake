# Korvel.cab, the installation cabinet for the phone, built beside the DLL:
#
#   ${CMAKE_BINARY_DIR}/dll/Korvel.cab
#
# A Microsoft cabinet, packed uncompressed by gcab, as the system's installer
# (wceload) reads it: first the control file (member .000, written by
# kvl-cabinf), then the files to install in descending order of their
# member numbers. A member is named after its file: the name before the
# extension, padded on the left with "0" to eight characters, or, when it is
# longer, its first six letters in capitals and "~1"; then the member number
# in three digits. The control file installs
#
#   Korvel.dll      into \Windows (%CE2%), where every program finds it; a shared file
#                   (counted, removed with the last program that installed it)
#   KorvelCtl.exe   into \Program Files\Korvel (%CE1%\Korvel)
#   Korvel.lnk      a shortcut to KorvelCtl.exe in the Start menu's programs (%CE11%)
#
# both files replaced whatever their dates (a newer build always installs) and
# never skipped.
find_program(KORVEL_GCAB gcab)
if(NOT KORVEL_GCAB)
  message(FATAL_ERROR "gcab not found: run scripts/setup.sh, "
                      "or configure with -DKORVEL_BUILD_DLL=OFF to build without the DLL")
endif()

set(KORVEL_CAB "${CMAKE_BINARY_DIR}/dll/Korvel.cab")
set(KORVEL_CAB_APP_NAME Korvel)
set(KORVEL_CAB_PROVIDER "Korvel project")
set(_cab_stage "${CMAKE_BINARY_DIR}/dll/cab")

# Each file: FILE|FOLDER|FLAGS[|SHORTCUT FOLDER|SHORTCUT NAME]. The installer's
# copy flags: 0x40000000 replace whatever the dates, 0x80000000 a shared
# (counted) file, 0x2 never skip.
set(_cab_files
    "${CMAKE_BINARY_DIR}/dll/Korvel.dll|%CE2%|0xC0000002"
    "${KORVEL_CTL_EXE}|%CE1%\\Korvel|0x40000002|%CE11%|Korvel")

function(korvel_cab_member out file number)
  get_filename_component(_stem "${file}" NAME_WLE)
  string(LENGTH "${_stem}" _length)
  if(_length LESS_EQUAL 8 AND _stem MATCHES "^[A-Za-z0-9_-]+$")
    math(EXPR _pad_length "8 - ${_length}")
    string(REPEAT "0" ${_pad_length} _pad)
    set(_short "${_pad}${_stem}")
  else()
    string(REGEX REPLACE "[^A-Za-z0-9_-]" "" _letters "${_stem}")
    string(SUBSTRING "${_letters}" 0 6 _letters)
    string(TOUPPER "${_letters}" _letters)
    set(_short "${_letters}~1")
  endif()
  if(number LESS 10)
    set(number "00${number}")
  elseif(number LESS 100)
    set(number "0${number}")
  endif()
  set(${out} "${_short}.${number}" PARENT_SCOPE)
endfunction()

korvel_cab_member(_control "${KORVEL_CAB_APP_NAME}" 0)
set(_cab_args --output "${_cab_stage}/${_control}" --app-name "${KORVEL_CAB_APP_NAME}"
    --provider "${KORVEL_CAB_PROVIDER}")
set(_cab_copies "")
set(_cab_members "")
set(_cab_sources "")
set(_number 0)
foreach(_entry ${_cab_files})
  math(EXPR _number "${_number} + 1")
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 0 _file)
  list(GET _entry 1 _folder)
  list(GET _entry 2 _flags)
  get_filename_component(_name "${_file}" NAME)
  korvel_cab_member(_member "${_name}" ${_number})
  list(APPEND _cab_args --file "${_number}:${_flags}:${_folder}:${_name}")
  list(APPEND _cab_copies COMMAND "${CMAKE_COMMAND}" -E copy "${_file}" "${_cab_stage}/${_member}")
  list(PREPEND _cab_members "${_cab_stage}/${_member}")
  list(APPEND _cab_sources "${_file}")
  list(LENGTH _entry _fields)
  if(_fields EQUAL 5)
    list(GET _entry 3 _link_folder)
    list(GET _entry 4 _link_name)
    list(APPEND _cab_args --link "${_link_folder}:${_link_name}:${_number}")
  endif()
endforeach()

add_custom_command(
  OUTPUT "${KORVEL_CAB}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_cab_stage}"
  COMMAND kvl-cabinf ${_cab_args}
  ${_cab_copies}
  COMMAND "${KORVEL_GCAB}" --create --nopath "${KORVEL_CAB}" "${_cab_stage}/${_control}" ${_cab_members}
  DEPENDS ${_cab_sources} kvl-cabinf
  COMMENT "Packing Korvel.cab"
  VERBATIM)
add_custom_target(Korvel_cab ALL DEPENDS "${KORVEL_CAB}")
add_dependencies(Korvel_cab Korvel_dll KorvelCtl_exe)
install(FILES "${KORVEL_CAB}" DESTINATION "${KORVEL_PHONE_INSTALL_DIR}")

if(KORVEL_BUILD_TESTS)
  add_subdirectory("${PROJECT_SOURCE_DIR}/tests/cab" "${CMAKE_BINARY_DIR}/tests/cab")
endif()
