# Installs the build into a scratch prefix, checks what landed there, runs the installed tool,
# and builds and runs the consumer program against the prefix three times: through
# find_package(qxmsg), through pkg-config's qxmsg (the shared library) and through its
# qxmsg-static (the archive, linked by the C compiler alone); then the README's C and C++
# quick starts the two ways the README gives. The install is staged under
# DESTDIR so that no install rule can reach the real system.
#
# Takes BUILD_DIR, WORK_DIR, CONSUMER_DIR, QUICKSTART_DIR, CC, CXX, LIBDIR, INCLUDEDIR, BINDIR, DATADIR, MANDIR,
# SANITIZE, COVERAGE and API_REFERENCE (true when the build makes the API reference's man
# pages).
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
install_staged()

foreach(file ${INCLUDEDIR}/qxmsg/msg.h ${INCLUDEDIR}/qxmsg/msg.hpp ${INCLUDEDIR}/qxmsg/qx_api.h
             ${INCLUDEDIR}/qxmsg/version.h
             ${LIBDIR}/libqxmsg.so
             ${LIBDIR}/libqxmsg.a ${LIBDIR}/pkgconfig/qxmsg.pc ${LIBDIR}/pkgconfig/qxmsg-static.pc
             ${LIBDIR}/cmake/qxmsg/qxmsgConfig.cmake ${BINDIR}/qxmsg
             ${DATADIR}/qxmsg/wireshark/qxmsg.lua)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The reference's page of a header, and a function's page, which points to it.
if(API_REFERENCE)
  set(man3 ${prefix}/${MANDIR}/man3)
  foreach(page qxmsg_msg.h.3 qx_msg_read_msg.3)
    if(NOT EXISTS ${man3}/${page})
      message(FATAL_ERROR "not installed: ${MANDIR}/man3/${page}")
    endif()
  endforeach()
  file(READ ${man3}/qx_msg_read_msg.3 link)
  if(NOT link STREQUAL ".so man3/qxmsg_msg.h.3\n")
    message(FATAL_ERROR "qx_msg_read_msg(3) does not lead to qxmsg_msg.h(3): ${link}")
  endif()
endif()

# The installed tool finds the installed library from where it lies.
expect_output("the installed qxmsg" "8696\n" ${prefix}/${BINDIR}/qxmsg hex encode hi)

set(expected "written 1, read cmd 7 len 2 payload 8696\n")
# An instrumented library needs its runtime in every program that links it: the sanitizers',
# or libgcov for a library that counts coverage.
if(SANITIZE)
  set(instrument -fsanitize=address,undefined)
elseif(COVERAGE)
  set(instrument --coverage)
endif()

set(cmake_build ${WORK_DIR}/find-package)
run("configuring the consumer with find_package" ${CMAKE_COMMAND} -S ${CONSUMER_DIR}
    -B ${cmake_build} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC}
    "-DCMAKE_C_FLAGS=${instrument}" "-DCMAKE_EXE_LINKER_FLAGS=${instrument}")
run("building the consumer with find_package" ${CMAKE_COMMAND} --build ${cmake_build})
expect_output("the consumer built with find_package" "${expected}" ${cmake_build}/consumer)

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config" pkg-config --cflags --libs qxmsg)
separate_arguments(flags UNIX_COMMAND "${run_output}")
run("pkg-config" pkg-config --variable=libdir qxmsg)
string(STRIP "${run_output}" libdir)
run("building the consumer with pkg-config" ${CC} -std=c99 -Wall -Wextra -Werror ${instrument}
    ${CONSUMER_DIR}/consumer.c ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/pkg-config-consumer)
expect_output("the consumer built with pkg-config" "${expected}"
              ${WORK_DIR}/pkg-config-consumer)

# The archive alone: the program starts with no libqxmsg.so to load. The sanitizer build's
# archive needs the runtimes that only a C++ link brings, so the plain builds check it.
if(NOT SANITIZE)
  run("pkg-config" pkg-config --cflags --libs qxmsg-static)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  set(static_consumer ${WORK_DIR}/pkg-config-static-consumer)
  run("building the consumer with pkg-config's qxmsg-static" ${CC} -std=c99 -Wall -Wextra
      -Werror ${instrument} ${CONSUMER_DIR}/consumer.c ${flags} -o ${static_consumer})
  run("readelf" readelf -d ${static_consumer})
  if(run_output MATCHES "libqxmsg")
    message(FATAL_ERROR "the consumer linked through qxmsg-static needs the shared library:\n"
                        "${run_output}")
  endif()
  expect_output("the consumer built with pkg-config's qxmsg-static" "${expected}"
                ${static_consumer})
endif()

# The quick starts: through find_package, and through pkg-config's qxmsg-static.
set(frame_said "cmd 7, 5 bytes: hello\n")
set(typed_said "cmd 42: id 258, name node\n")
set(quickstart_build ${WORK_DIR}/quickstart)
run("configuring the quick starts" ${CMAKE_COMMAND} -S ${QUICKSTART_DIR} -B ${quickstart_build}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_C_FLAGS=${instrument}" "-DCMAKE_CXX_FLAGS=${instrument}"
    "-DCMAKE_EXE_LINKER_FLAGS=${instrument}")
run("building the quick starts" ${CMAKE_COMMAND} --build ${quickstart_build})
foreach(program frame typed)
  expect_output("the ${program} quick start" "${${program}_said}" ${quickstart_build}/${program})
endforeach()
if(NOT SANITIZE)
  run("pkg-config" pkg-config --cflags --libs qxmsg-static)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  run("building the C quick start with pkg-config" ${CC} -Wall -Wextra -Werror ${instrument}
      ${QUICKSTART_DIR}/frame.c ${flags} -o ${WORK_DIR}/frame)
  run("building the C++ quick start with pkg-config" ${CXX} -std=c++20 -Wall -Wextra -Werror
      ${instrument} ${QUICKSTART_DIR}/typed.cpp ${flags} -o ${WORK_DIR}/typed)
  foreach(program frame typed)
    expect_output("the ${program} quick start built with pkg-config" "${${program}_said}"
                  ${WORK_DIR}/${program})
  endforeach()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
