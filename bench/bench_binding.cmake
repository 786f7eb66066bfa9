# The interpreter library is loaded at run time. The target run_bench_binding runs the benchmark
# once for each interpreter the module was built for: many short repetitions in random order,
# so that a change in the machine's load falls on both rows alike, reported as medians. It needs
# an interpreter and a module folder, so the generic test is off; instead the test suite runs
# it once per interpreter with a tiny time budget, which runs the program's own check of the
# rows' results and times nothing.
target_link_libraries(${bench_target} PRIVATE ${CMAKE_DL_LIBS})
set(bench_test OFF)
get_property(python_versions GLOBAL PROPERTY QXMSG_PYTHON_VERSIONS)
set(bench_runs)
set(bench_modules)
foreach(version ${python_versions})
  get_property(libpython GLOBAL PROPERTY QXMSG_PYTHON_${version}_LIBPYTHON)
  get_property(folder GLOBAL PROPERTY QXMSG_PYTHON_${version}_FOLDER)
  get_property(module GLOBAL PROPERTY QXMSG_PYTHON_${version}_MODULE)
  if(NOT libpython STREQUAL "")
    list(APPEND bench_runs COMMAND $<TARGET_FILE:${bench_target}> ${libpython} ${folder}
         --benchmark_repetitions=100 --benchmark_min_time=0.01
         --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
    list(APPEND bench_modules ${module})
    if(BUILD_TESTING)
      add_test(NAME ${bench_target}_${version}
               COMMAND ${bench_target} ${libpython} ${folder} --benchmark_min_time=0.0001)
      set_tests_properties(${bench_target}_${version} PROPERTIES
                           FAIL_REGULAR_EXPRESSION "ERROR OCCURRED" LABELS "bench;python")
    endif()
  endif()
endforeach()
if(bench_runs)
  add_custom_target(run_bench_binding ${bench_runs} DEPENDS ${bench_target} ${bench_modules}
                    USES_TERMINAL VERBATIM)
endif()
