# Configures and builds the project in subproject/ against the library's source tree, the way
# HOW says (add_subdirectory or FetchContent), runs its three consumer programs and installs it,
# which must install nothing of the library.
#
# Takes SOURCE_DIR, WORK_DIR, HOW, CC and CXX.
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

set(build ${WORK_DIR}/build)
run("configuring the project with ${HOW}" ${CMAKE_COMMAND}
    -S ${SOURCE_DIR}/tests/install/subproject -B ${build} -DQXMSG_SOURCE=${SOURCE_DIR}
    -DQXMSG_HOW=${HOW} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run("building the project" ${CMAKE_COMMAND} --build ${build} --parallel 2)
foreach(program consumer_shared consumer_static qxmsg_tool)
  expect_output("${program}" "written 1, read cmd 7 len 2 payload 8696\n" ${build}/${program})
endforeach()

run("installing the project" ${CMAKE_COMMAND} --install ${build} --prefix ${WORK_DIR}/prefix)
file(GLOB_RECURSE installed ${WORK_DIR}/prefix/*)
if(installed)
  message(FATAL_ERROR "the library installed files with its parent: ${installed}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
