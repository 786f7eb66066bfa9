# It runs the tool: left out where the tool is not built.
if(TARGET qxmsg_tool)
  target_compile_definitions(${bench_target} PRIVATE QXMSG_TOOL="${tool_command}")
  add_dependencies(${bench_target} qxmsg_tool)
else()
  set_target_properties(${bench_target} PROPERTIES EXCLUDE_FROM_ALL ON)
  message(STATUS "the qxmsg tool is not built: ${bench_target} is left out of the default build")
endif()
