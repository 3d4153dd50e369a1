# What the toolchain files for the boards share. Each sets, then includes
# this file:
#   VARO_TARGET_TRIPLE  Debian's name of the target (g++-<triple> builds for it)
#   VARO_TARGET_CPU     CMAKE_SYSTEM_PROCESSOR
#   VARO_QEMU           the qemu-user program that runs its binaries
# The test programs run under qemu-user with the cross C library as its
# prefix; programs they start need the kernel's binfmt_misc registration of
# that qemu (see .ci/run).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VARO_TARGET_CPU})

set(CMAKE_C_COMPILER ${VARO_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VARO_TARGET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VARO_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${VARO_QEMU} -L /usr/${VARO_TARGET_TRIPLE})
