# Fails when a tracked C or C++ file under SOURCE_DIR differs from what CLANG_FORMAT makes of it
# with the repository's .clang-format. Says "check skipped" when the tool or git is missing, or
# the tree is not a git checkout (an unpacked source archive).
if(NOT CLANG_FORMAT)
  message(STATUS "clang-format not found (scripts/install-deps installs it): check skipped")
  return()
endif()
find_program(GIT git)
if(NOT GIT)
  message(STATUS "git not found: check skipped")
  return()
endif()
execute_process(COMMAND ${GIT} ls-files -- *.c *.h *.cc *.cpp *.hpp
                WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
                ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(STATUS "${SOURCE_DIR} is not a git checkout: check skipped")
  return()
endif()
string(REGEX REPLACE "\n$" "" out "${out}")
string(REPLACE "\n" ";" files "${out}")
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "unformatted files above; run clang-format -i on them")
endif()
list(LENGTH files count)
message(STATUS "${count} tracked C/C++ files are formatted")
