# Installation: the headers under include/qxmsg/, libqxmsg.so and libqxmsg.a, the CMake package
# (find_package(qxmsg) gives qxmsg::qxmsg, the shared library, and qxmsg::qxmsg_static), the
# pkg-config files qxmsg.pc and qxmsg-static.pc, the qxmsg tool, its manual page and its
# tshark dissector. Every installed path is relative to the prefix, so an installed tree can
# be moved.
include(CMakePackageConfigHelpers)

set(QXMSG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qxmsg)

install(TARGETS qxmsg qxmsg_static EXPORT qxmsgTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${QXMSG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qxmsg)
if(QXMSG_BUILD_TOOL)
  install(TARGETS qxmsg_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(QXMSG_MANPAGE)
  install(FILES ${QXMSG_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/qxmsg.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qxmsg/wireshark)
# The echo service and its client as sources, with the CMake project that builds them against
# this install: examples to copy and build, not programs to put on PATH.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/echo/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qxmsg/examples/echo
        FILES_MATCHING PATTERN "*.c" PATTERN "*.h" PATTERN "CMakeLists.txt")

install(EXPORT qxmsgTargets NAMESPACE qxmsg:: DESTINATION ${QXMSG_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qxmsgConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/qxmsgConfig.cmake
                              INSTALL_DESTINATION ${QXMSG_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qxmsgConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qxmsgConfig.cmake ${PROJECT_BINARY_DIR}/qxmsgConfigVersion.cmake
        DESTINATION ${QXMSG_CMAKE_DIR})

# The .pc file finds the prefix from its own place, as the CMake package does.
set(QXMSG_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${QXMSG_PC_DIR})
  set(QXMSG_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH up /prefix/${QXMSG_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" up ${up})
  set(QXMSG_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(QXMSG_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(QXMSG_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# qxmsg.pc links the shared library; qxmsg-static.pc names the archive itself, since -lqxmsg
# finds the shared one first whatever pkg-config's --static says. The library needs nothing
# beyond the C library, so neither lists more.
foreach(pc qxmsg qxmsg-static)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${QXMSG_PC_DIR})
endforeach()
