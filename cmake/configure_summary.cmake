# The configure's last words: which parts this folder builds. CMake keeps a folder's options from
# one configure to the next, so a folder configured before with parts turned off goes on without
# them; the summary makes that visible where it happens.

# Sets `out` to the targets that the folder `dir` of this project defines, or to nothing when the
# folder was not added (or returned before defining any).
function(qxmsg_folder_targets dir out)
  set(targets)
  if(EXISTS ${PROJECT_BINARY_DIR}/${dir})
    get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
  endif()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# One line of the summary: the part's name in a column, then what is built of it.
function(qxmsg_summary part text)
  string(LENGTH "${part}" length)
  math(EXPR pad "14 - ${length}")
  string(REPEAT " " ${pad} gap)
  message(STATUS "  ${part}${gap}${text}")
endfunction()

message(STATUS "qxmsg ${PROJECT_VERSION} builds (this folder keeps these choices; "
               "cmake --fresh forgets them):")
qxmsg_summary(libraries "libqxmsg.so (qxmsg::qxmsg) and libqxmsg.a (qxmsg::qxmsg_static)")

get_property(python_versions GLOBAL PROPERTY QXMSG_PYTHON_VERSIONS)
if(NOT QXMSG_BUILD_BINDING)
  qxmsg_summary("Python module" "no (QXMSG_BUILD_BINDING=OFF)")
elseif(NOT python_versions)
  qxmsg_summary("Python module" "no: no CPython with headers found")
else()
  list(SORT python_versions COMPARE NATURAL)
  string(REPLACE ";" ", " python_versions "${python_versions}")
  qxmsg_summary("Python module" "QXMsgv14_0 for CPython ${python_versions}")
endif()

if(QXMSG_BUILD_TOOL)
  if(linked STREQUAL "libqxmsg.a")
    qxmsg_summary(tool "qxmsg, linking libqxmsg.a (BUILD_SHARED_LIBS=OFF)")
  else()
    qxmsg_summary(tool "qxmsg, linking libqxmsg.so (BUILD_SHARED_LIBS=OFF picks libqxmsg.a)")
  endif()
else()
  qxmsg_summary(tool "no (QXMSG_BUILD_TOOL=OFF)")
endif()

if(BUILD_TESTING AND QXMSG_BUILD_TESTS)
  qxmsg_summary(tests "yes: ctest --test-dir ${PROJECT_BINARY_DIR}")
else()
  qxmsg_summary(tests "no (QXMSG_BUILD_TESTS=OFF or BUILD_TESTING=OFF)")
endif()

qxmsg_folder_targets(bench bench_targets)
if(NOT QXMSG_BUILD_BENCH)
  qxmsg_summary(benchmarks "no (QXMSG_BUILD_BENCH=OFF)")
elseif(NOT bench_targets)
  qxmsg_summary(benchmarks "no: Google Benchmark not found")
else()
  qxmsg_summary(benchmarks "yes, in bench/")
endif()

qxmsg_folder_targets(examples/echo example_targets)
if(example_targets)
  string(REPLACE ";" ", " example_targets "${example_targets}")
  qxmsg_summary(examples "examples/echo: ${example_targets}")
else()
  qxmsg_summary(examples "no")
endif()

if(QXMSG_DOXYFILE)
  qxmsg_summary("API reference" "yes: HTML and man 3 pages in ${PROJECT_BINARY_DIR}/docs/api/")
elseif(QXMSG_BUILD_DOCS)
  qxmsg_summary("API reference" "no: it needs doxygen and a Python 3 interpreter")
else()
  qxmsg_summary("API reference" "no (QXMSG_BUILD_DOCS=OFF)")
endif()

if(QXMSG_INSTALL)
  qxmsg_summary(install "yes: cmake --install ${PROJECT_BINARY_DIR} --prefix PREFIX")
else()
  qxmsg_summary(install "no (QXMSG_INSTALL=OFF)")
endif()
