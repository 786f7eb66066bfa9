# Cross-compiling for a 64-bit Linux target with Debian's cross GCC (g++-<triple>), its
# libraries and headers under /usr/<triple>; programs run under qemu-user, so CTest and
# GoogleTest's discovery start the tests through the emulator. Included by the per-target files
# beside it, which set QXMSG_TARGET_TRIPLE and QXMSG_TARGET_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QXMSG_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QXMSG_TARGET_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${QXMSG_TARGET_TRIPLE})
# Build tools come from the host; libraries, headers and packages from the target only, and
# from the prefixes named in CMAKE_PREFIX_PATH (GoogleTest built for the target).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QXMSG_TARGET_QEMU} -L /usr/${QXMSG_TARGET_TRIPLE})
