# 64-bit Arm (Debian's arm64), little-endian.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QXMSG_TARGET_TRIPLE aarch64-linux-gnu)
set(QXMSG_TARGET_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
