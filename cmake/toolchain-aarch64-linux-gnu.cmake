# Cross build for a 64-bit ARM board (Debian: g++-aarch64-linux-gnu), tests
# under qemu-aarch64.
#   cmake -S . -B build-arm64 --toolchain cmake/toolchain-aarch64-linux-gnu.cmake
set(VARO_TARGET_TRIPLE aarch64-linux-gnu)
set(VARO_TARGET_CPU aarch64)
set(VARO_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross.cmake)
