# Installation and the Debian package.
#
#   cmake --install <build> [--prefix /usr/local]   puts the binary, man page and completions
#   cpack --config <build>/CPackConfig.cmake        builds corvane_<version>_<arch>.deb
#
# Only the `corvane` target has to be built before either: nothing else is installed.

include(GNUInstallDirs)

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# `zeq`, the second name of the program: the name its messages are signed with and its hints
# spell commands with ("run `zeq init` first"), so every hint works as written. A relative link
# beside the binary, installed as a link (cmake --install and the .deb alike).
file(CREATE_LINK corvane ${PROJECT_BINARY_DIR}/zeq SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/zeq DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/corvane.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/corvane.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME corvane)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/_corvane
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
# bash-completion loads a command's completion by the command's name: zeq's is corvane's.
file(CREATE_LINK corvane ${PROJECT_BINARY_DIR}/zeq.bash-completion SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/zeq.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zeq)

# The package's architecture is the build machine's, as dpkg names it.
find_program(CORVANE_DPKG dpkg)
if(CORVANE_DPKG)
  execute_process(COMMAND ${CORVANE_DPKG} --print-architecture
                  OUTPUT_VARIABLE CORVANE_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(CORVANE_DEB_ARCH amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "corvane maintainers <maintainers@corvane.dev>")
set(CPACK_PACKAGE_VENDOR "corvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "laptop-side daemon and CLI for corvane.dev sandboxes")
set(CPACK_PACKAGE_DESCRIPTION
    "corvane enrolls this machine with a corvane.dev control plane, picks a target\n\
cluster, serves the sandbox tools to an AI client as an MCP server over stdio\n\
(corvane stdio), forwards ports from sandboxes to this machine, and stores\n\
per-cluster service bindings locally so that secrets never pass through the\n\
AI client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "corvane maintainers <maintainers@corvane.dev>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://corvane.dev")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CORVANE_DEB_ARCH})
# Depends is exactly the packages of the shared libraries the binary links, as dpkg-shlibdeps
# finds them (it needs dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME "corvane_${PROJECT_VERSION}_${CORVANE_DEB_ARCH}.deb")
include(CPack)

if(CORVANE_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
