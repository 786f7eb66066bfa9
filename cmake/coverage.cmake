# QXMSG_COVERAGE=ON (GCC) counts which lines and branches of lib/ the tests run: the library's
# objects are compiled with --coverage (the tool and the tests are not, so that they run at
# full speed), everything that links the library links libgcov, the library's fatal stop writes
# the counts before it aborts (death tests end their children there), and the target
# coverage_report prints gcovr's tables of lib/, per file, with the lines and branches no test
# reached. Counts add up over runs: the target coverage_reset clears them.
option(QXMSG_COVERAGE "Count line and branch coverage of lib/ (GCC, needs gcovr for the report)"
       OFF)
if(NOT QXMSG_COVERAGE)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "QXMSG_COVERAGE needs GCC (found ${CMAKE_CXX_COMPILER_ID})")
endif()
# Atomic counters: threaded tests would otherwise lose updates, and gcov reads negative counts.
target_compile_options(qxmsg-library-objects PRIVATE --coverage -fprofile-update=atomic)
add_link_options(--coverage)
# The macro tells the library and the tests' child processes to write the counts themselves.
target_compile_definitions(qxmsg-library-objects PRIVATE QXMSG_COVERAGE)
add_compile_definitions(QXMSG_COVERAGE)

add_custom_target(coverage_reset
                  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                          -P ${CMAKE_CURRENT_LIST_DIR}/coverage_reset.cmake
                  VERBATIM)
find_program(GCOVR gcovr)
if(NOT GCOVR)
  add_custom_target(coverage_report COMMAND ${CMAKE_COMMAND} -E echo
                    "gcovr not found (Debian: gcovr): no coverage report" VERBATIM)
  return()
endif()
# Only the library's objects are searched, so that notes files left by other targets (or by
# an earlier layout of the build) stay out. Branches that only the compiler made (unreachable
# ones, exception edges) are left out.
set(gcovr_command ${GCOVR} --root ${PROJECT_SOURCE_DIR} --object-directory ${PROJECT_BINARY_DIR}
    --filter ${PROJECT_SOURCE_DIR}/lib/ --exclude-unreachable-branches --exclude-throw-branches
    ${PROJECT_BINARY_DIR}/CMakeFiles/qxmsg-library-objects.dir)
add_custom_target(coverage_report
                  COMMAND ${CMAKE_COMMAND} -E echo "Line coverage of lib/"
                  COMMAND ${gcovr_command}
                  COMMAND ${CMAKE_COMMAND} -E echo "Branch coverage of lib/"
                  COMMAND ${gcovr_command} --branches
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
