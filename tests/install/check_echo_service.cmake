# Installs the build into a scratch prefix and builds the echo service and its client from the
# sources installed under share/qxmsg/examples/echo, as a user would: through their CMake project
# (find_package) and through pkg-config. Each pair then runs the client's test (the client
# against the service, and against peers that answer it wrongly), and the CMake-built service
# the load and fault client of tests/net. The install is staged under DESTDIR so that no
# install rule can reach the real system.
#
# Takes BUILD_DIR, WORK_DIR, DATADIR, LIBDIR, LOAD_CLIENT, CLIENT_TEST, CC and SANITIZE.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
install_staged()

set(sources ${prefix}/${DATADIR}/qxmsg/examples/echo)
foreach(file CMakeLists.txt qxecho.c qxecho_client.c)
  if(NOT EXISTS ${sources}/${file})
    message(FATAL_ERROR "not installed: ${DATADIR}/qxmsg/examples/echo/${file}")
  endif()
endforeach()

if(SANITIZE)
  # The installed library is instrumented; its users must bring the sanitizer runtimes.
  set(sanitize -fsanitize=address,undefined)
endif()

# The programs must run on the installed library, not on the build tree's.
function(check_loads_installed program)
  run("listing the libraries of ${program}" ldd ${program})
  if(NOT run_output MATCHES "${prefix}/[^ ]*/libqxmsg\\.so\\.14")
    message(FATAL_ERROR "${program} does not load the installed library:\n${run_output}")
  endif()
endfunction()

set(cmake_build ${WORK_DIR}/find-package)
run("configuring the echo example" ${CMAKE_COMMAND} -S ${sources} -B ${cmake_build}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${sanitize}"
    "-DCMAKE_EXE_LINKER_FLAGS=${sanitize}")
run("building the echo example" ${CMAKE_COMMAND} --build ${cmake_build})

set(pkg_build ${WORK_DIR}/pkg-config)
file(MAKE_DIRECTORY ${pkg_build})
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config" pkg-config --cflags --libs qxmsg)
separate_arguments(flags UNIX_COMMAND "${run_output}")
run("pkg-config" pkg-config --variable=libdir qxmsg)
string(STRIP "${run_output}" libdir)
# The client is one file; the service is every other one.
file(GLOB service_sources ${sources}/*.c)
list(REMOVE_ITEM service_sources ${sources}/qxecho_client.c)
set(qxecho_sources ${service_sources})
set(qxecho_client_sources ${sources}/qxecho_client.c)
foreach(program qxecho qxecho_client)
  run("building ${program} with pkg-config" ${CC} -std=c99 -Wall -Wextra -Werror ${sanitize}
      ${${program}_sources} ${flags} -Wl,-rpath,${libdir} -o ${pkg_build}/${program})
endforeach()

foreach(build ${cmake_build} ${pkg_build})
  check_loads_installed(${build}/qxecho)
  check_loads_installed(${build}/qxecho_client)
  run("the client's test on the installed service (${build})" ${CLIENT_TEST} ${build}/qxecho
      ${build}/qxecho_client)
endforeach()

run("the load and fault test on the installed service" ${LOAD_CLIENT} ${cmake_build}/qxecho
    --idle 200 --bad 60)
message(STATUS "${run_output}")
file(REMOVE_RECURSE ${WORK_DIR})
