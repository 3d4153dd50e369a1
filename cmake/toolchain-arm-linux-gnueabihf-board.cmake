# Cross build for the armhf board whose tests run on the board's own kernel
# (tools/board.sh boots it under qemu-system-arm), not under qemu-user: no
# emulator is named, so the suite is built to run in full, with nothing
# skipped for user-mode emulation.
#   cmake -S . -B DIR --toolchain cmake/toolchain-arm-linux-gnueabihf-board.cmake \
#         -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-linux-gnueabihf.cmake)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
