# Builds the module the way Python users do, with `pip install --no-build-isolation` from a copy
# of the sources (so the checkout stays clean), into a target folder, then checks that it
# exports only its entry and passes the module's tests there.
#   cmake -DPYTHON=... -DSOURCE_DIR=... -DWORK_DIR=... -DENTRY=... -P check_pip_install.cmake
set(src ${WORK_DIR}/src)
set(site ${WORK_DIR}/site)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${src})
foreach(item setup.py setup.cfg MANIFEST.in CMakeLists.txt lib include binding)
  file(COPY ${SOURCE_DIR}/${item} DESTINATION ${src})
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}")
  endif()
endfunction()

run(${PYTHON} -m pip install --quiet --no-build-isolation --no-deps --no-index --target ${site}
    ${src})
file(GLOB modules ${site}/QXMsgv14_0*.so)
list(LENGTH modules count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one module in ${site}, found: ${modules}")
endif()
set(LIB ${modules})
set(EXACT ${ENTRY})
include(${CMAKE_CURRENT_LIST_DIR}/../check_exports.cmake)
run(${CMAKE_COMMAND} -E env PYTHONPATH=${site} PYTHONDONTWRITEBYTECODE=1
    ${PYTHON} -m unittest discover -s ${SOURCE_DIR}/tests/python -p test_module.py)
