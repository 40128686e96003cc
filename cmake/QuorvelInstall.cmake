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
# `cmake --build BUILD --target uninstall` removes what the last `cmake --install BUILD` wrote,
# as its install_manifest.txt lists it.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DQUORVEL_MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
    -P ${PROJECT_SOURCE_DIR}/cmake/QuorvelUninstall.cmake
  VERBATIM)

if(WIN32)
  install(TARGETS quorvel
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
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
# are): gzip -9n leaves out the name and time, so the same page makes the same bytes.
find_program(QUORVEL_GZIP gzip REQUIRED)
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
