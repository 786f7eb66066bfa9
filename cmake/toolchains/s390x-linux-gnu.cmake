# IBM Z (Debian's s390x), big-endian.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QXMSG_TARGET_TRIPLE s390x-linux-gnu)
set(QXMSG_TARGET_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
