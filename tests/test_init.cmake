# The start-up tests count the library's calls to the guarded allocator's entry points: the
# library is linked statically, so that the other units' references to them go through the
# test's wrappers.
get_target_property(init_libraries ${test_target} LINK_LIBRARIES)
list(REMOVE_ITEM init_libraries qxmsg)
set_target_properties(${test_target} PROPERTIES LINK_LIBRARIES "${init_libraries}")
target_link_libraries(${test_target} PRIVATE qxmsg_static)
target_link_options(${test_target} PRIVATE -Wl,--wrap=qx_malloc -Wl,--wrap=qx_zalloc
                    -Wl,--wrap=qx_free)
