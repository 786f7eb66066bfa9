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
