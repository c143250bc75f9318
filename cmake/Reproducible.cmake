# The same source gives the same bytes from any checkout path and at any time.
#
# Paths: the source and build folders are mapped out of everything the compiler writes (debug
# information, __FILE__), the generated sources and the window module included. The build folder
# comes last: GCC tries the maps given last first, and a build folder inside the source folder
# then keeps its own name.
file(RELATIVE_PATH kovrax_build_rel "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
if(kovrax_build_rel STREQUAL "")
  set(kovrax_build_map ".")
elseif(kovrax_build_rel MATCHES "^\\.\\./" OR IS_ABSOLUTE "${kovrax_build_rel}")
  set(kovrax_build_map "./build")
else()
  set(kovrax_build_map "./${kovrax_build_rel}")
endif()
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=${kovrax_build_map}")

# Time: SOURCE_DATE_EPOCH as Debian's tools set it, from the date of the latest changelog entry,
# unless the caller set it already (dpkg-buildpackage does). Qt's resource compiler stamps the
# files it embeds with it instead of their modification times; so does string(TIMESTAMP).
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  find_program(KOVRAX_DPKG_PARSECHANGELOG dpkg-parsechangelog)
  if(KOVRAX_DPKG_PARSECHANGELOG)
    execute_process(COMMAND "${KOVRAX_DPKG_PARSECHANGELOG}" -l "${CMAKE_SOURCE_DIR}/debian/changelog" -S Timestamp
                    OUTPUT_VARIABLE kovrax_epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kovrax_rc)
  else()
    # The trailer line of the latest entry: " -- Name <mail>  Sat, 12 Dec 2026 19:17:27 +0000".
    file(STRINGS "${CMAKE_SOURCE_DIR}/debian/changelog" kovrax_trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" kovrax_date "${kovrax_trailer}")
    execute_process(COMMAND date -u -d "${kovrax_date}" +%s
                    OUTPUT_VARIABLE kovrax_epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kovrax_rc)
  endif()
  if(NOT kovrax_rc EQUAL 0 OR NOT kovrax_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No date in the latest entry of debian/changelog (${kovrax_epoch})")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${kovrax_epoch}")
endif()
set(KOVRAX_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/debian/changelog")
# The environment of the build steps is not the configure step's: custom commands (Qt's resource
# compiler among them) are started with it.
set_property(GLOBAL PROPERTY RULE_LAUNCH_CUSTOM
             "${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KOVRAX_SOURCE_DATE_EPOCH}")
