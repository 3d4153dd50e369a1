# Compiler settings shared by the targets of the project.
#
#   VARO_WERROR    turn warnings into errors (CI builds with it on)
#   VARO_SANITIZE  build everything with AddressSanitizer and
#                  UndefinedBehaviorSanitizer
#   VARO_STATIC    link the programs statically (for a board root file
#                  system without a C library)
#
# varo_warnings: every target, tests included.
# varo_product:  the programs and their units: no exceptions, no RTTI, no
#                unwind tables (nothing unwinds through them; some targets,
#                arm64 among them, emit the tables by default, over 1 KiB),
#                unused functions of the shared units left out of the binary,
#                and nothing at run time but the C library: no libstdc++, no
#                libgcc_s. Segments aligned to 4 KiB pages, the page size of
#                the boards (the 64 KiB default of arm64 pads a small
#                program to some 66 KiB). Hardened as distributions build
#                what they ship (cellctl3 runs as root and parses what a
#                modem sends): stack protector, stack clash protection,
#                fortified C library calls (with optimisation), read-only
#                relocations bound at start; left out of the sanitizer
#                build, whose own checks they get in the way of.

option(VARO_WERROR "Treat compiler warnings as errors" OFF)
option(VARO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VARO_STATIC "Link the programs statically" OFF)

add_library(varo_warnings INTERFACE)
target_compile_options(varo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wformat-security -Wshadow
  $<$<BOOL:${VARO_WERROR}>:-Werror>)
if(VARO_SANITIZE)
  target_compile_options(varo_warnings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(varo_warnings INTERFACE -fsanitize=address,undefined)
endif()

add_library(varo_product INTERFACE)
target_link_libraries(varo_product INTERFACE varo_warnings)
target_compile_options(varo_product INTERFACE
  -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections)
target_link_options(varo_product INTERFACE -Wl,--gc-sections -Wl,-z,max-page-size=4096 -Wl,--as-needed)
if(NOT VARO_SANITIZE)
  target_compile_options(varo_product INTERFACE
    -fstack-protector-strong -fstack-clash-protection
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  target_link_options(varo_product INTERFACE -Wl,-z,relro,-z,now)
  # The programs use no part of libstdc++ that lives in the library, only
  # headers; linking it statically costs nothing and drops the dependency.
  target_link_options(varo_product INTERFACE -static-libstdc++ -static-libgcc)
endif()
if(VARO_STATIC)
  target_link_options(varo_product INTERFACE -static)
endif()
