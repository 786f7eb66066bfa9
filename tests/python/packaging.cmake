# Tests of the Python build for one interpreter: the sdist's files and reproducible wheels
# (check_dist.py), pip's routes and the wheel with the stubs mypy finds after each
# (check_pip.py, check_types.py), and, under an interpreter that has mypy, the stubs against the module CMake built (stubtest) and a
# typed use of the module (mypy). Included by this folder's CMakeLists.txt, which calls
# qxmsg_add_packaging_tests for each interpreter.

# pip builds the library into the module once per test, from objects kept across the tests.
# With QXMSG_WERROR its warnings are errors, as in CMake's build.
set(QXMSG_PIP_ENVIRONMENT CXX=${CMAKE_CXX_COMPILER}
    QXMSG_OBJECT_CACHE=${CMAKE_BINARY_DIR}/pip-test/objects QXMSG_BUILD_JOBS=2)
if(QXMSG_WERROR)
  list(APPEND QXMSG_PIP_ENVIRONMENT CXXFLAGS=-Werror)
endif()

# The first interpreter that has mypy checks, after each pip route, that mypy finds the stubs
# installed for the interpreter under test (check_types.py); the install tests read it from
# the global property QXMSG_MYPY_PYTHON.
get_property(versions GLOBAL PROPERTY QXMSG_PYTHON_VERSIONS)
foreach(version ${versions})
  qxmsg_python_build(${version} py)
  execute_process(COMMAND ${py_EXECUTABLE} -c "import mypy" RESULT_VARIABLE no_mypy
                  OUTPUT_QUIET ERROR_QUIET)
  if(no_mypy EQUAL 0)
    set_property(GLOBAL PROPERTY QXMSG_MYPY_PYTHON ${py_EXECUTABLE})
    list(APPEND QXMSG_PIP_ENVIRONMENT QXMSG_MYPY=${py_EXECUTABLE})
    break()
  endif()
endforeach()

function(qxmsg_add_packaging_tests version executable folder entry)
  # The sdist's files and the wheel's bytes, built twice (check_dist.py); it needs no pip.
  add_test(NAME python_dist_${version}
           COMMAND ${executable} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_dist.py
                   ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/dist-test/${version})
  set_tests_properties(python_dist_${version} PROPERTIES
                       ENVIRONMENT "${QXMSG_PIP_ENVIRONMENT}" LABELS "python;pip")

  # Python 3's venv needs ensurepip, which some distributions ship apart (Debian: python3-venv).
  execute_process(COMMAND ${executable} -c "import sys, pip; sys.version_info[0] < 3 or __import__('ensurepip')"
                  RESULT_VARIABLE no_pip OUTPUT_QUIET ERROR_QUIET)
  if(no_pip EQUAL 0)
    add_test(NAME pip_install_${version}
             COMMAND ${executable} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_pip.py
                     ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/pip-test/${version}
                     ${PROJECT_VERSION} ${entry})
    set_tests_properties(pip_install_${version} PROPERTIES
                         ENVIRONMENT "${QXMSG_PIP_ENVIRONMENT}" LABELS pip)
  else()
    message(STATUS "Python ${version} has no pip or no ensurepip: pip_install_${version} not run")
  endif()

  execute_process(COMMAND ${executable} -c "import mypy.stubtest" RESULT_VARIABLE no_mypy
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT no_mypy EQUAL 0)
    return()
  endif()
  set_property(GLOBAL PROPERTY QXMSG_STUBS_TESTED ON)
  set(environment PYTHONPATH=${folder} MYPYPATH=${PROJECT_SOURCE_DIR}/binding
                  MYPY_CACHE_DIR=${CMAKE_BINARY_DIR}/mypy-cache/${version})
  add_test(NAME python_stubtest_${version}
           COMMAND ${executable} -m mypy.stubtest QXMsgv14_0
                   --allowlist ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/stubtest_allowlist.txt)
  add_test(NAME python_typed_use_${version}
           COMMAND ${executable} -m mypy --strict --warn-unused-ignores
                   ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/typed_use.py)
  # They check the stubs, which no compiler changes, so they carry the label of the source
  # checks as well and run in one build only.
  set_tests_properties(python_stubtest_${version} python_typed_use_${version} PROPERTIES
                       ENVIRONMENT "${environment}" WORKING_DIRECTORY ${folder}
                       LABELS "python;source")
endfunction()

# Said once every interpreter is through: without mypy the stubs go untested, which shows as a
# skipped test rather than passing unseen.
function(qxmsg_stubs_tested_somewhere)
  get_property(tested GLOBAL PROPERTY QXMSG_STUBS_TESTED)
  if(NOT tested)
    message(WARNING "No interpreter with mypy found (Debian: python3-mypy): stubs not tested")
    add_test(NAME python_stubtest COMMAND ${CMAKE_COMMAND} -E echo "mypy not found")
    set_tests_properties(python_stubtest PROPERTIES DISABLED ON LABELS "python;source")
  endif()
endfunction()
cmake_language(DEFER CALL qxmsg_stubs_tested_somewhere)
