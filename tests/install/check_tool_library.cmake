# The library the qxmsg tool links follows BUILD_SHARED_LIBS: the tool of the build under test
# (BUILD_SHARED_LIBS unset) needs libqxmsg.so, and a fresh build of the tool alone with
# BUILD_SHARED_LIBS=OFF needs no libqxmsg at all; each configure says which it links.
#
# Takes SOURCE_DIR, WORK_DIR, TOOL (the tool of the build under test), CC and CXX.
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

# Fails unless the tool's dynamic section names libqxmsg.so exactly when `shared` says so, and
# unless it runs.
function(check_tool tool shared)
  run("readelf" readelf -d ${tool})
  string(REGEX MATCH "\\[libqxmsg[^]]*\\]" needed "${run_output}")
  if(shared AND NOT needed STREQUAL "[libqxmsg.so.14]")
    message(FATAL_ERROR "${tool} does not need libqxmsg.so.14:\n${run_output}")
  elseif(NOT shared AND needed)
    message(FATAL_ERROR "${tool} needs ${needed} though built with BUILD_SHARED_LIBS=OFF")
  endif()
  expect_output("${tool}" "8696\n" ${tool} hex encode hi)
endfunction()

check_tool(${TOOL} TRUE)

set(build ${WORK_DIR}/build)
run("configuring with BUILD_SHARED_LIBS=OFF" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build}
    -DBUILD_SHARED_LIBS=OFF -DQXMSG_BUILD_TESTS=OFF -DQXMSG_BUILD_BINDING=OFF
    -DQXMSG_BUILD_BENCH=OFF -DQXMSG_INSTALL=OFF -DCMAKE_C_COMPILER=${CC}
    -DCMAKE_CXX_COMPILER=${CXX})
set(said "  tool          qxmsg, linking libqxmsg.a (BUILD_SHARED_LIBS=OFF)")
string(FIND "${run_output}" "${said}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the configure does not say '${said}':\n${run_output}")
endif()
run("building the tool" ${CMAKE_COMMAND} --build ${build} --target qxmsg_tool --parallel 4)
check_tool(${build}/tools/qxmsg FALSE)
file(REMOVE_RECURSE ${WORK_DIR})
