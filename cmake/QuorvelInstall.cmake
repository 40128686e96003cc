# SPDX-License-Identifier: MIT
# Installs the library with its SONAME links, the header, the command with its manual page and
# bash completion, a CMake package (find_package(Quorvel) gives Quorvel::quorvel) and quorvel.pc.
# On Windows: the DLL, its import library and the header.
#
# Every file belongs to one of three components, the packages a distribution splits a library
# into (cmake/QuorvelPackage.cmake names them):
#   Runtime      the shared library itself (libquorvel.so.1 and libquorvel.so.1.x)
#   Development  the header, the libquorvel.so link, the CMake package, quorvel.pc, ROZOzivode(3)
#   Command      the quorvel command, quorvel(1) and its bash completion
#
# Included where QUORVEL_INSTALL is on: by default when the project is built on its own, and when
# a parent that adds it with add_subdirectory asks for it.
#
# `cmake --build BUILD --target uninstall` removes the files these rules wrote in the last whole
# `cmake --install BUILD`. Under a parent the target is named quorvel_uninstall, so that it never
# meets an `uninstall` of the parent's, made before this one or after. Its list is not the build's
# install_manifest.txt, which under a parent holds the parent's files too: the install writes
# what these rules added to that list into quorvel_install_manifest.txt.
set(QUORVEL_MANIFEST ${PROJECT_BINARY_DIR}/quorvel_install_manifest.txt)
set(QUORVEL_UNINSTALL uninstall)
if(NOT PROJECT_IS_TOP_LEVEL)
  set(QUORVEL_UNINSTALL quorvel_uninstall)
endif()
add_custom_target(${QUORVEL_UNINSTALL}
  COMMAND ${CMAKE_COMMAND} -DQUORVEL_MANIFEST=${QUORVEL_MANIFEST} -P ${PROJECT_SOURCE_DIR}/cmake/QuorvelUninstall.cmake
  VERBATIM)
install(CODE "list(LENGTH CMAKE_INSTALL_MANIFEST_FILES QUORVEL_INSTALLED_BEFORE)" ALL_COMPONENTS)
# After the last rule; a component's install (CPack's) leaves the list of the last whole one.
string(CONFIGURE [[
if(NOT CMAKE_INSTALL_COMPONENT)
  list(SUBLIST CMAKE_INSTALL_MANIFEST_FILES ${QUORVEL_INSTALLED_BEFORE} -1 installed)
  list(JOIN installed "\n" installed)
  file(WRITE "@QUORVEL_MANIFEST@" "${installed}\n")
endif()
]] QUORVEL_LIST_INSTALLED @ONLY)

if(WIN32)
  install(TARGETS quorvel
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
  install(CODE "${QUORVEL_LIST_INSTALLED}" ALL_COMPONENTS)
  return()
endif()

include(CMakePackageConfigHelpers)

set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel)

# A static build's libquorvel.a is a development file: programs carry it in themselves.
install(TARGETS quorvel EXPORT QuorvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# The manual pages are installed compressed, as distributions ship them (man reads them as they
# are): gzip -9n leaves out the name and time, so the same page makes the same bytes. CMake's own
# gzip (file(ARCHIVE_CREATE)) writes the time it ran into every file, which lintian reports as
# package-contains-timestamped-gzip.
find_program(QUORVEL_GZIP gzip)
if(NOT QUORVEL_GZIP)
  message(FATAL_ERROR "gzip (Debian: gzip) compresses the manual pages the install rules install: install it, "
                      "or configure with -DQUORVEL_INSTALL=OFF")
endif()
set(QUORVEL_MANUAL_PAGES "")
foreach(page quorvel.1 ROZOzivode.3)
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/${page} ${PROJECT_BINARY_DIR}/man/${page}
    COMMAND ${QUORVEL_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page}
    VERBATIM)
  list(APPEND QUORVEL_MANUAL_PAGES ${compressed})
endforeach()
add_custom_target(quorvel_manual_pages ALL DEPENDS ${QUORVEL_MANUAL_PAGES})
install(FILES ${PROJECT_BINARY_DIR}/man/ROZOzivode.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT Development)
# The command, where it is built (it needs its codecs).
if(TARGET quorvel_command)
  install(TARGETS quorvel_command RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Command)
  install(FILES ${PROJECT_BINARY_DIR}/man/quorvel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Command)
  # Where bash-completion looks for a command's completion, by the command's name.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/quorvel.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorvel COMPONENT Command)
endif()
install(EXPORT QuorvelTargets NAMESPACE Quorvel:: DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT Development)

configure_package_config_file(cmake/QuorvelConfig.cmake.in ${PROJECT_BINARY_DIR}/QuorvelConfig.cmake
  INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorvelConfig.cmake ${PROJECT_BINARY_DIR}/QuorvelConfigVersion.cmake
  DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT Development)

# The .pc finds the prefix from its own place, so the package can be installed anywhere.
file(RELATIVE_PATH QUORVEL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/quorvel.pc.in ${PROJECT_BINARY_DIR}/quorvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
install(CODE "${QUORVEL_LIST_INSTALLED}" ALL_COMPONENTS)
