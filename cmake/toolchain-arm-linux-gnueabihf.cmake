# Cross build for a 32-bit ARM hard-float board (Debian: g++-arm-linux-gnueabihf),
# tests under qemu-arm.
#   cmake -S . -B build-armhf --toolchain cmake/toolchain-arm-linux-gnueabihf.cmake
set(VARO_TARGET_TRIPLE arm-linux-gnueabihf)
set(VARO_TARGET_CPU arm)
set(VARO_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross.cmake)
