# Helpers of the install tests' scripts, which run commands that must succeed.

# Runs a command that must succeed; its standard output is left in run_output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Runs a command that must succeed and print exactly `expected`.
function(expect_output what expected)
  run("${what}" ${ARGN})
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "${what} printed\n'${run_output}'\ninstead of\n'${expected}'")
  endif()
endfunction()

# Installs the build at BUILD_DIR into a fresh scratch prefix under WORK_DIR, staged under
# DESTDIR so that no install rule can reach the real system; the prefix is left in `prefix`.
function(install_staged)
  set(prefix ${WORK_DIR}/stage/opt/qxmsg PARENT_SCOPE)
  file(REMOVE_RECURSE ${WORK_DIR})
  set(ENV{DESTDIR} ${WORK_DIR}/stage)
  run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/qxmsg)
  unset(ENV{DESTDIR})
endfunction()
