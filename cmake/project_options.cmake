# Compiler settings shared by the targets of the project.
#
#   VARO_WERROR    turn warnings into errors (CI builds with it on)
#   VARO_SANITIZE  build everything with AddressSanitizer and
#                  UndefinedBehaviorSanitizer
#
# varo_warnings: every target, tests included.
# varo_product:  the programs and their units: no exceptions, no RTTI, and
#                unused functions of the shared units left out of the binary.

option(VARO_WERROR "Treat compiler warnings as errors" OFF)
option(VARO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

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
  -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)
target_link_options(varo_product INTERFACE -Wl,--gc-sections)
