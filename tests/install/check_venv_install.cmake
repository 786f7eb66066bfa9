# Builds the library and the module for a fresh virtual environment's interpreter with the
# environment as the install prefix, installs there, and imports the module with that
# interpreter alone: no PYTHONPATH, no LD_LIBRARY_PATH.
#
# Takes SOURCE_DIR, WORK_DIR, PYTHON (the interpreter that makes the environment), CC and CXX.
file(REMOVE_RECURSE ${WORK_DIR})

# Runs a command that must succeed; its standard output is left in run_output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(venv ${WORK_DIR}/venv)
set(build ${WORK_DIR}/build)
run("making the virtual environment" ${PYTHON} -m venv --without-pip ${venv})
run("configuring for the environment" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build}
    -DQXMSG_PYTHON=${venv}/bin/python -DCMAKE_INSTALL_PREFIX=${venv} -DCMAKE_BUILD_TYPE=Debug
    -DQXMSG_BUILD_TESTS=OFF -DQXMSG_BUILD_BENCH=OFF
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run("building" ${CMAKE_COMMAND} --build ${build} --parallel 2)
run("installing into the environment" ${CMAKE_COMMAND} --install ${build})

unset(ENV{PYTHONPATH})
unset(ENV{LD_LIBRARY_PATH})
run("importing the installed module" ${venv}/bin/python -c
    "import QXMsgv14_0\nprint(QXMsgv14_0.newMsg(5).cmd(), QXMsgv14_0.__file__)")
if(NOT run_output MATCHES "^5 ${venv}/lib/python[0-9.]+/site-packages/QXMsgv14_0")
  message(FATAL_ERROR "the environment's interpreter imported: ${run_output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
