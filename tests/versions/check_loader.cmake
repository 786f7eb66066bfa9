# Runs PROGRAM, a program of RELEASE, with its library from CURRENT, where it must work, then
# from OLD, where the loader must refuse it for the missing version node of RELEASE.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${CURRENT} ${PROGRAM}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "written by ${RELEASE}\n")
  message(FATAL_ERROR "against ${CURRENT}: exit ${rc}, output '${out}', errors '${err}'")
endif()
string(REPLACE "." "\\." node "QXMSG_${RELEASE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${OLD} ${PROGRAM}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "version `${node}' not found")
  message(FATAL_ERROR "against ${OLD}: exit ${rc}, output '${out}', errors '${err}'")
endif()
message(STATUS "refused as expected: ${err}")
