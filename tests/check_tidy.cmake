# Fails when CLANG_TIDY, with the repository's .clang-tidy and the compile commands of BUILD_DIR,
# finds anything in SOURCE or the library headers it includes. Says "check skipped" when the
# tool or the compile commands are missing.
if(NOT CLANG_TIDY)
  message(STATUS "clang-tidy not found (scripts/install-deps installs it): check skipped")
  return()
endif()
if(NOT EXISTS ${BUILD_DIR}/compile_commands.json)
  message(STATUS "no compile_commands.json in ${BUILD_DIR} (this generator writes none): "
                 "check skipped")
  return()
endif()
execute_process(COMMAND ${CLANG_TIDY} -p ${BUILD_DIR} --quiet ${SOURCE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "clang-tidy found the problems above in ${SOURCE}")
endif()
