# The echo services it drives: the example's, and its libevent and plain peers built here.
add_executable(echo_plain ${CMAKE_CURRENT_SOURCE_DIR}/echo_plain.c)
add_executable(echo_libevent ${CMAKE_CURRENT_SOURCE_DIR}/echo_libevent.c)
qxmsg_bench_peer(echo_libevent PkgConfig::LIBEVENT libevent)
qxmsg_bench_peer(${bench_target} PkgConfig::LIBEVENT libevent)
if(TARGET qxecho)
  add_dependencies(${bench_target} qxecho echo_plain echo_libevent)
  target_compile_definitions(${bench_target} PRIVATE
                             QXBENCH_QXECHO="$<TARGET_FILE:qxecho>"
                             QXBENCH_ECHO_LIBEVENT="$<TARGET_FILE:echo_libevent>"
                             QXBENCH_ECHO_PLAIN="$<TARGET_FILE:echo_plain>")
else()
  set_target_properties(${bench_target} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
# The service process and loopback connections, shared with the load and fault test.
target_include_directories(${bench_target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/net)
