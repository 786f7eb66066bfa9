# Describes the public ABI of the shared library LIB with abidw (its exported functions and
# variables and the types they reach in the public headers under INCLUDE_DIRS) and compares it
# with the committed description BASELINE by abidiff; fails on any difference, printing
# abidiff's report. With UPDATE=ON, writes the description to BASELINE instead. With TEXT=ON,
# compares the description's text with BASELINE instead and fails when they differ, saying
# whether the ABI itself is equal. Says "check skipped" when abigail-tools are missing.
#
# The description is the same text from every build of one tree with the same compiler and
# build type: it holds the exported interfaces only (nothing of the library's internal types or
# of the C library's declarations, which move with every internal change), no source locations,
# no build paths, type ids hashed from the types, and source paths relative to SOURCE_DIR.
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
                        --no-elf-needed --drop-private-types --drop-undefined-syms
                        --exported-interfaces-only --type-id-style hash ${headers} ${LIB}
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
# Each mode writes its own copy: both tests may run at once.
get_filename_component(current ${LIB} NAME)
if(TEXT)
  string(APPEND current .text)
endif()
set(current ${CMAKE_CURRENT_BINARY_DIR}/${current}.abi)
file(WRITE ${current} "${abi}")
execute_process(COMMAND ${ABIDIFF} ${BASELINE} ${current} RESULT_VARIABLE abi_rc)
set(update_hint "update the baseline (README: the ABI check)")
if(NOT TEXT)
  if(NOT abi_rc EQUAL 0)
    message(FATAL_ERROR "the ABI of ${LIB} differs from ${BASELINE} (abidiff ${abi_rc}). If the "
                        "change is meant, name each new symbol in the node of cmake/qxmsg.map "
                        "for the release that adds it, ${update_hint} and say so in CHANGELOG.md.")
  endif()
  return()
endif()

file(READ ${BASELINE} committed)
if(committed STREQUAL abi)
  return()
endif()
find_program(DIFF diff)
if(DIFF)
  execute_process(COMMAND ${DIFF} -u ${BASELINE} ${current})
endif()
if(abi_rc EQUAL 0)
  message(FATAL_ERROR "the ABI of ${LIB} equals ${BASELINE}, but the description has drifted "
                      "textually from the committed one: ${update_hint}.")
endif()
message(FATAL_ERROR "the ABI of ${LIB} differs from ${BASELINE} (abidiff ${abi_rc}), and so "
                    "does the text: see library_abi_matches_baseline.")
