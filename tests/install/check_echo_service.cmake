# Installs the build into a scratch prefix, builds the echo service of examples/echo against it
# as a user would (its own CMake project, find_package), and runs the load and fault client on
# that service. The install is staged under DESTDIR so that no install rule can reach the real
# system.
#
# Takes BUILD_DIR, WORK_DIR, SERVICE_DIR, CLIENT, CC and SANITIZE.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
install_staged()

if(SANITIZE)
  # The installed library is instrumented; its users must bring the sanitizer runtimes.
  set(sanitize -fsanitize=address,undefined)
endif()
set(build ${WORK_DIR}/build)
run("configuring the echo service" ${CMAKE_COMMAND} -S ${SERVICE_DIR} -B ${build}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${sanitize}"
    "-DCMAKE_EXE_LINKER_FLAGS=${sanitize}")
run("building the echo service" ${CMAKE_COMMAND} --build ${build})

# The service must run on the installed library, not on the build tree's.
run("listing the service's libraries" ldd ${build}/qxecho)
if(NOT run_output MATCHES "${prefix}/[^ ]*/libqxmsg\\.so\\.14")
  message(FATAL_ERROR "the service does not load the installed library:\n${run_output}")
endif()

run("the load and fault test on the installed service" ${CLIENT} ${build}/qxecho --idle 200
    --bad 60)
message(STATUS "${run_output}")
file(REMOVE_RECURSE ${WORK_DIR})
