# Installation and Debian packages.
#
#   cmake --install <build> [--prefix DIR] [--strip]
#       bin/varo_linkterm, bin/cellctl3, share/man/man1/*.1
#   cpack --config <build>/CPackConfig.cmake -G DEB
#       varo-tools_<version>_<arch>.deb for the architecture built for
#       (amd64, armhf, arm64), programs stripped

include(GNUInstallDirs)
install(TARGETS varo_linkterm cellctl3 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/varo_linkterm.1 ${PROJECT_SOURCE_DIR}/docs/cellctl3.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian's name for the architecture the programs are built for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(varo_deb_architecture amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(varo_deb_architecture arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(varo_deb_architecture armhf)
else()
  set(varo_deb_architecture ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varo-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial terminal and modem control tool for the board")
set(CPACK_PACKAGE_DESCRIPTION "varo_linkterm, an interactive terminal on a serial device, and cellctl3, \
a one-shot modem control tool for scripts.")
set(CPACK_PACKAGE_CONTACT "varo tools maintainers <tools@varo.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${varo_deb_architecture})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The programs need the C library alone; a static build needs nothing.
# tools/board/check_build.sh checks this against the symbol versions the
# binaries ask for.
if(VARO_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
endif()
include(CPack)
