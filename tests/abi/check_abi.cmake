# Describes the public ABI of the shared library LIB with abidw (its exported functions and
# variables and the types of the public headers under INCLUDE_DIRS) and compares it with the
# committed description BASELINE by abidiff; fails on any difference, printing abidiff's report.
# With UPDATE=ON, writes the description to BASELINE instead. Says "check skipped" when
# abigail-tools are missing. Source paths in the description are made relative to SOURCE_DIR.
find_program(ABIDW abidw)
find_program(ABIDIFF abidiff)
if(NOT ABIDW OR NOT ABIDIFF)
  message(STATUS "abidw or abidiff not found (Debian: abigail-tools): check skipped")
  return()
endif()

set(headers)
foreach(dir ${INCLUDE_DIRS})
  list(APPEND headers --headers-dir ${dir}/qxmsg)
endforeach()
execute_process(COMMAND ${ABIDW} --no-corpus-path --no-show-locs --no-comp-dir-path
                        --no-elf-needed --drop-private-types --type-id-style hash ${headers}
                        ${LIB}
                OUTPUT_VARIABLE abi RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "abidw failed (${rc}) on ${LIB}")
endif()
string(REPLACE "path='${SOURCE_DIR}/" "path='" abi "${abi}")

if(UPDATE)
  file(WRITE ${BASELINE} "${abi}")
  message(STATUS "wrote ${BASELINE}")
  return()
endif()
get_filename_component(current ${LIB} NAME)
set(current ${CMAKE_CURRENT_BINARY_DIR}/${current}.abi)
file(WRITE ${current} "${abi}")
execute_process(COMMAND ${ABIDIFF} ${BASELINE} ${current} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ABI of ${LIB} differs from ${BASELINE} (abidiff ${rc}). If the change "
                      "is meant, update the baseline (README: the ABI check) and say so in "
                      "CHANGELOG.md.")
endif()
