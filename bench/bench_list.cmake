# The peer is GLib's GList; without it the comparison cannot be built.
if(TARGET PkgConfig::GLIB)
  target_link_libraries(${bench_target} PRIVATE PkgConfig::GLIB)
else()
  set_target_properties(${bench_target} PROPERTIES EXCLUDE_FROM_ALL ON)
  message(STATUS "GLib not found: ${bench_target} is left out of the default build")
endif()
