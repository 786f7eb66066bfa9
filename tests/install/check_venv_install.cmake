# Builds the library and the module for a fresh virtual environment's interpreter with the
# environment as the install prefix, installs there, and imports the module with that
# interpreter alone: no PYTHONPATH, no LD_LIBRARY_PATH. mypy finds the stubs there with no
# MYPYPATH (check_types.py). The environment's own pip then shows, lists and uninstalls what
# CMake installed.
#
# Takes SOURCE_DIR, WORK_DIR, PYTHON (the interpreter that makes the environment), CC, CXX,
# VERSION (the project's) and MYPY (an interpreter that has mypy, or empty: stubs unchecked).
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

set(venv ${WORK_DIR}/venv)
set(build ${WORK_DIR}/build)
run("making the virtual environment" ${PYTHON} -m venv ${venv})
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

file(GLOB site ${venv}/lib/python*/site-packages)
foreach(stubs QXMsgv14_0.pyi QXMsgv14_0-stubs/__init__.pyi)
  if(NOT EXISTS ${site}/${stubs})
    message(FATAL_ERROR "the install put no ${stubs} in ${site}")
  endif()
endforeach()
if(MYPY)
  run("mypy on the installed stubs" ${MYPY} ${SOURCE_DIR}/tests/python/check_types.py
      ${venv}/bin/python ${WORK_DIR})
endif()

set(ENV{PIP_NO_INDEX} 1)
run("pip show" ${venv}/bin/python -m pip show --files qxmsg)
if(NOT run_output MATCHES "Name: qxmsg\nVersion: ${VERSION}\n.*License: MIT\n.*\n  QXMsgv14_0-stubs/__init__.pyi\n")
  message(FATAL_ERROR "pip show qxmsg, after CMake's install:\n${run_output}")
endif()
run("pip list" ${venv}/bin/python -m pip list --format=freeze)
if(NOT run_output MATCHES "(^|\n)qxmsg==${VERSION}\n")
  message(FATAL_ERROR "pip list, after CMake's install:\n${run_output}")
endif()
run("pip uninstall" ${venv}/bin/python -m pip uninstall --yes qxmsg)
file(GLOB left ${venv}/lib/python*/site-packages/QXMsgv14_0*
     ${venv}/lib/python*/site-packages/qxmsg-*)
if(left)
  message(FATAL_ERROR "pip uninstall left ${left}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
