# korvel_catalog_sources(OUT_VAR CATALOG_DIR NAME)
#
# Generates ${CMAKE_BINARY_DIR}/catalog/NAME/Catalog.cpp, the source with
# OEMXIPTable and RadioTable, from CATALOG_DIR/oemxip.txt and radio.txt with
# kvl-catgen, and sets OUT_VAR to its path. The catalog is checked on every
# regeneration; a broken catalog fails the build with one line per problem.
# Each NAME names one generated file: use it in one directory only.
function(korvel_catalog_sources out_var catalog_dir name)
  get_filename_component(_dir "${catalog_dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(_table oemxip.txt radio.txt)
    if(NOT EXISTS "${_dir}/${_table}")
      message(FATAL_ERROR "Catalog '${name}': ${_dir} has no ${_table}")
    endif()
  endforeach()

  set(_out "${CMAKE_BINARY_DIR}/catalog/${name}/Catalog.cpp")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND kvl-catgen "${_dir}" "${_out}"
    DEPENDS "${_dir}/oemxip.txt" "${_dir}/radio.txt" kvl-catgen
    COMMENT "Generating catalog ${name}"
    VERBATIM)
  set(${out_var} "${_out}" PARENT_SCOPE)
endfunction()
