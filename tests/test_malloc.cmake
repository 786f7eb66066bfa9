# The allocator's forced schedules: the same tests built again with the allocator's own source,
# compiled with its pause points, in place of the library's copy (the static library's other
# units bind to it), and with malloc and mmap wrapped so that a test can hand it a misaligned
# block or refuse it address range. Only the tests that need this build run from it.
add_executable(test_malloc_schedule ${CMAKE_CURRENT_SOURCE_DIR}/test_malloc.cpp
                                    ${PROJECT_SOURCE_DIR}/lib/malloc.cpp)
target_compile_definitions(test_malloc_schedule PRIVATE QX_MALLOC_PAUSE_POINTS)
target_compile_options(test_malloc_schedule PRIVATE ${QXMSG_COMPILE_OPTIONS})
# Without malloc as a builtin: GCC would take the wrapped malloc's blocks as aligned as the
# target's C library promises (16 bytes on arm64) and drop the check of their alignment.
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/lib/malloc.cpp PROPERTIES COMPILE_OPTIONS
  "${QXMSG_LIBRARY_WARNINGS};${QXMSG_LIBRARY_OPTIONS};-fno-builtin-malloc")
target_link_libraries(test_malloc_schedule PRIVATE qxmsg_static GTest::gtest_main qxmsg_warnings)
target_include_directories(test_malloc_schedule PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_options(test_malloc_schedule PRIVATE -Wl,--wrap=malloc -Wl,--wrap=mmap)
qxmsg_discover_gtests(test_malloc_schedule unit ""
                      TEST_FILTER "MallocSchedule.*:MallocLibcDeathTest.*")
# Its copy of the allocator counts too: the paths only a forced schedule reaches are there.
qxmsg_count_coverage(test_malloc_schedule)
