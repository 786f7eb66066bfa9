# The echo services it drives: the example's, and its libevent and plain peers built here.
add_executable(echo_plain ${CMAKE_CURRENT_SOURCE_DIR}/echo_plain.c)
add_executable(echo_libevent ${CMAKE_CURRENT_SOURCE_DIR}/echo_libevent.c)
qxmsg_bench_peer(echo_libevent PkgConfig::LIBEVENT libevent)
qxmsg_bench_peer(${bench_target} PkgConfig::LIBEVENT libevent)
if(TARGET qxecho)
  add_dependencies(${bench_target} qxecho echo_plain echo_libevent)
  foreach(service qxecho echo_libevent echo_plain)
    qxmsg_target_command(${service}_command ${service})
  endforeach()
  target_compile_definitions(${bench_target} PRIVATE QXBENCH_QXECHO="${qxecho_command}"
                             QXBENCH_ECHO_LIBEVENT="${echo_libevent_command}"
                             QXBENCH_ECHO_PLAIN="${echo_plain_command}")
else()
  set_target_properties(${bench_target} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
# The service process and loopback connections, shared with the load and fault test.
target_include_directories(${bench_target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/net)
