# It needs an interpreter and a module folder: run_bench_binding runs it.
set(bench_test OFF)
# The interpreter library is loaded at run time. The target run_bench_binding runs the benchmark
# once for each interpreter the module was built for.
target_link_libraries(${bench_target} PRIVATE ${CMAKE_DL_LIBS})
get_property(python_versions GLOBAL PROPERTY QXMSG_PYTHON_VERSIONS)
set(bench_runs)
set(bench_modules)
foreach(version ${python_versions})
  get_property(libpython GLOBAL PROPERTY QXMSG_PYTHON_${version}_LIBPYTHON)
  get_property(folder GLOBAL PROPERTY QXMSG_PYTHON_${version}_FOLDER)
  get_property(module GLOBAL PROPERTY QXMSG_PYTHON_${version}_MODULE)
  if(NOT libpython STREQUAL "")
    list(APPEND bench_runs COMMAND $<TARGET_FILE:${bench_target}> ${libpython} ${folder}
         --benchmark_repetitions=5)
    list(APPEND bench_modules ${module})
  endif()
endforeach()
if(bench_runs)
  add_custom_target(run_bench_binding ${bench_runs} DEPENDS ${bench_target} ${bench_modules}
                    USES_TERMINAL VERBATIM)
endif()
