# Cross build for the arm64 board whose tests run on the board's own kernel
# (tools/board.sh arm64 boots it under qemu-system-aarch64), not under
# qemu-user: no emulator is named, so the suite is built to run in full,
# with nothing skipped for user-mode emulation.
#   cmake -S . -B DIR --toolchain cmake/toolchain-aarch64-linux-gnu-board.cmake \
#         -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-aarch64-linux-gnu.cmake)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
