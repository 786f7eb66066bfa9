# QXMSG_COVERAGE=ON (GCC) counts which lines and branches of lib/ the tests run: the library's
# objects are compiled with --coverage (the tool and the tests are not, so that they run at
# full speed), everything that links the library links libgcov, the library's fatal stop writes
# the counts before it aborts (death tests end their children there), and the target
# coverage_report prints gcovr's tables of lib/, per file, with the lines and branches no test
# reached. Counts add up over runs: the target coverage_reset clears them.
option(QXMSG_COVERAGE "Count line and branch coverage of lib/ (GCC, needs gcovr for the report)"
       OFF)

# qxmsg_count_coverage(<target>): the target's objects count their lines and go into the report.
# For the library's objects, and for a test built with its own copy of a unit's source. Does
# nothing without QXMSG_COVERAGE.
function(qxmsg_count_coverage target)
  if(NOT QXMSG_COVERAGE)
    return()
  endif()
  # Atomic counters: threaded tests would otherwise lose updates, and gcov reads negative counts.
  target_compile_options(${target} PRIVATE --coverage -fprofile-update=atomic)
  # The macro tells the library and the tests' child processes to write the counts themselves.
  target_compile_definitions(${target} PRIVATE QXMSG_COVERAGE)
  # Only these objects are searched, so that notes files left by other targets (or by an
  # earlier layout of the build) stay out of the report.
  set_property(TARGET coverage_report APPEND PROPERTY QXMSG_OBJECT_DIRS
               ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir)
endfunction()

if(NOT QXMSG_COVERAGE)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "QXMSG_COVERAGE needs GCC (found ${CMAKE_CXX_COMPILER_ID})")
endif()
add_link_options(--coverage)
add_compile_definitions(QXMSG_COVERAGE)

add_custom_target(coverage_reset
                  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                          -P ${CMAKE_CURRENT_LIST_DIR}/coverage_reset.cmake
                  VERBATIM)
find_program(GCOVR gcovr)
if(GCOVR)
  # Branches that only the compiler made (unreachable ones, exception edges) are left out.
  set(gcovr_command ${GCOVR} --root ${PROJECT_SOURCE_DIR} --object-directory
      ${PROJECT_BINARY_DIR} --filter ${PROJECT_SOURCE_DIR}/lib/ --exclude-unreachable-branches
      --exclude-throw-branches $<TARGET_PROPERTY:coverage_report,QXMSG_OBJECT_DIRS>)
  add_custom_target(coverage_report
                    COMMAND ${CMAKE_COMMAND} -E echo "Line coverage of lib/"
                    COMMAND ${gcovr_command}
                    COMMAND ${CMAKE_COMMAND} -E echo "Branch coverage of lib/"
                    COMMAND ${gcovr_command} --branches
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} COMMAND_EXPAND_LISTS VERBATIM)
else()
  add_custom_target(coverage_report COMMAND ${CMAKE_COMMAND} -E echo
                    "gcovr not found (Debian: gcovr): no coverage report" VERBATIM)
endif()
qxmsg_count_coverage(qxmsg-library-objects)
