# The relays it measures: the tool's tap, Debian's socat and a plain epoll relay (the limit,
# built here) beside it, in front of the plain echo service that bench_echo builds. Without either relay the comparison cannot be made. Its
# smoke run goes over loopback sockets, hence its own test.
find_program(QXMSG_SOCAT_PROGRAM socat)
find_package(Threads REQUIRED)
add_executable(relay_plain ${CMAKE_CURRENT_SOURCE_DIR}/relay_plain.c)
if(TARGET qxmsg_tool AND TARGET echo_plain AND QXMSG_SOCAT_PROGRAM)
  qxmsg_target_command(echo_plain_command echo_plain)
  qxmsg_target_command(relay_plain_command relay_plain)
  target_compile_definitions(${bench_target} PRIVATE QXMSG_TOOL="${tool_command}"
                             QXMSG_SOCAT="${QXMSG_SOCAT_PROGRAM}"
                             QXBENCH_ECHO_PLAIN="${echo_plain_command}"
                             QXBENCH_RELAY_PLAIN="${relay_plain_command}")
  target_link_libraries(${bench_target} PRIVATE Threads::Threads)
  add_dependencies(${bench_target} qxmsg_tool echo_plain relay_plain)
  if(BUILD_TESTING)
    add_test(NAME ${bench_target} COMMAND ${bench_target} --benchmark_min_time=0.0001)
    set_tests_properties(${bench_target} PROPERTIES FAIL_REGULAR_EXPRESSION "ERROR OCCURRED"
                         LABELS "bench;net")
  endif()
else()
  set_target_properties(${bench_target} PROPERTIES EXCLUDE_FROM_ALL ON)
  message(STATUS "socat or the qxmsg tool not found: ${bench_target} is left out of the default "
                 "build")
endif()
set(bench_test OFF)
