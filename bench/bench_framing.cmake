# The peer is libevent's evbuffer; without it the comparison cannot be built.
if(TARGET PkgConfig::LIBEVENT)
  target_link_libraries(${bench_target} PRIVATE PkgConfig::LIBEVENT)
else()
  set_target_properties(${bench_target} PROPERTIES EXCLUDE_FROM_ALL ON)
  message(STATUS "libevent not found: ${bench_target} is left out of the default build")
endif()
