# SPDX-License-Identifier: MIT
# Debian packages made by CPack from the install components (cmake/QuorvelInstall.cmake), split
# as Debian splits a library:
#   libquorvel1     Runtime      libquorvel.so.1 and libquorvel.so.1.x
#   libquorvel-dev  Development  the header, the libquorvel.so link, the CMake package, quorvel.pc
#                                and ROZOzivode(3); depends on libquorvel1 of the same version
#   quorvel         Command      bin/quorvel, quorvel(1) and its bash completion
# Each also holds what Debian asks of every package in /usr/share/doc/PACKAGE: the copyright
# file, the upstream changelog (CHANGELOG.md as changelog.gz) and changelog.Debian.gz.
#
#   cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-package
#   cd build-package && cpack -G DEB
#
# tests/package/debian.sh does that with Debian's build flags, checks each package's files,
# runs lintian and tries the packages in a scratch root. Only a build of the project on its own
# with its install rules (QUORVEL_INSTALL, on by default there) has these rules; dpkg-query names
# the codecs' packages.
if(WIN32)
  return()
endif()

set(QUORVEL_DEBIAN_RELEASE 1)
set(QUORVEL_DEBIAN_VERSION ${PROJECT_VERSION}-${QUORVEL_DEBIAN_RELEASE})
set(QUORVEL_DEBIAN_MAINTAINER "Quorvel developers <quorvel@example.org>")
set(QUORVEL_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)

# The documents every package carries, compressed as Debian wants them (gzip -9n: the same bytes
# for the same text). Installed only by a component's own installation, as CPack makes one, so
# that a plain `cmake --install` writes no Debian folders.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${QUORVEL_DEBIAN_DIR}/changelog.Debian @ONLY)
# The copyright file in Debian's machine-readable form, its licence text the project's LICENSE
# (without its title), each line indented and each empty one a lone full stop.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE QUORVEL_DEBIAN_LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
string(REGEX REPLACE "^MIT License\n+" "" QUORVEL_DEBIAN_LICENSE "${QUORVEL_DEBIAN_LICENSE}")
string(STRIP "${QUORVEL_DEBIAN_LICENSE}" QUORVEL_DEBIAN_LICENSE)
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" QUORVEL_DEBIAN_LICENSE "${QUORVEL_DEBIAN_LICENSE}")
string(REPLACE "\n" "\n " QUORVEL_DEBIAN_LICENSE " ${QUORVEL_DEBIAN_LICENSE}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${QUORVEL_DEBIAN_DIR}/copyright @ONLY)
set(QUORVEL_DEBIAN_DOCUMENTS ${QUORVEL_DEBIAN_DIR}/changelog.gz ${QUORVEL_DEBIAN_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${QUORVEL_DEBIAN_DOCUMENTS}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${QUORVEL_DEBIAN_DIR}/changelog
  COMMAND ${QUORVEL_GZIP} -9nf ${QUORVEL_DEBIAN_DIR}/changelog
  COMMAND ${CMAKE_COMMAND} -E copy ${QUORVEL_DEBIAN_DIR}/changelog.Debian ${QUORVEL_DEBIAN_DIR}/changelog.Debian.copy
  COMMAND ${QUORVEL_GZIP} -9nf ${QUORVEL_DEBIAN_DIR}/changelog.Debian.copy
  COMMAND ${CMAKE_COMMAND} -E rename ${QUORVEL_DEBIAN_DIR}/changelog.Debian.copy.gz ${QUORVEL_DEBIAN_DIR}/changelog.Debian.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${QUORVEL_DEBIAN_DIR}/changelog.Debian
  VERBATIM)
add_custom_target(quorvel_debian_documents ALL DEPENDS ${QUORVEL_DEBIAN_DOCUMENTS})

# The packages this build can fill: a static build has no runtime package, a build without the
# codecs no command.
get_target_property(QUORVEL_LIBRARY_TYPE quorvel TYPE)
set(QUORVEL_DEBIAN_PACKAGES Development:libquorvel-dev)
set(CPACK_COMPONENTS_ALL Development)
if(QUORVEL_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  list(PREPEND QUORVEL_DEBIAN_PACKAGES Runtime:libquorvel1)
  list(PREPEND CPACK_COMPONENTS_ALL Runtime)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libquorvel1 (= ${QUORVEL_DEBIAN_VERSION})")
endif()
if(TARGET quorvel_command)
  list(APPEND QUORVEL_DEBIAN_PACKAGES Command:quorvel)
  list(APPEND CPACK_COMPONENTS_ALL Command)
  # The command loads its codecs only when a picture needs them, so dpkg-shlibdeps cannot see them:
  # dpkg-query names their packages.
  find_program(QUORVEL_DPKG_QUERY dpkg-query)
  set(quorvel_spng_package "")
  set(quorvel_jpeg_package "")
  set(quorvel_webp_packages "")
  set(quorvel_tiff_package "")
  set(quorvel_gif_package "")
  set(quorvel_imagequant_package "")
  set(quorvel_heif_package "")
  if(QUORVEL_DPKG_QUERY)
    QuorvelCodecPackage(${QUORVEL_DPKG_QUERY} SPNG ${quorvel_spng_library} quorvel_spng_package)
    QuorvelCodecPackage(${QUORVEL_DPKG_QUERY} JPEG ${quorvel_jpeg_library} quorvel_jpeg_package)
    QuorvelCodecPackage(${QUORVEL_DPKG_QUERY} TIFF ${quorvel_tiff_library} quorvel_tiff_package)
    QuorvelCodecPackage(${QUORVEL_DPKG_QUERY} GIF ${quorvel_gif_library} quorvel_gif_package)
    QuorvelCodecPackage(${QUORVEL_DPKG_QUERY} IMAGEQUANT ${quorvel_imagequant_library} quorvel_imagequant_package)
    QuorvelCodecPackage(${QUORVEL_DPKG_QUERY} HEIF ${quorvel_heif_library} quorvel_heif_package)
    # WebP's three libraries, each from its own package.
    QuorvelCodecPackage(${QUORVEL_DPKG_QUERY} WEBP ${quorvel_webp_library} quorvel_webp_package)
    QuorvelCodecPackage(${QUORVEL_DPKG_QUERY} WEBPDEMUX ${quorvel_webp_demux_library} quorvel_webp_demux_package)
    QuorvelCodecPackage(${QUORVEL_DPKG_QUERY} WEBPMUX ${quorvel_webp_mux_library} quorvel_webp_mux_package)
    if(quorvel_webp_package AND quorvel_webp_demux_package AND quorvel_webp_mux_package)
      set(quorvel_webp_packages "${quorvel_webp_package}, ${quorvel_webp_demux_package}, ${quorvel_webp_mux_package}")
    endif()
  endif()
  if(quorvel_spng_package AND quorvel_jpeg_package AND quorvel_tiff_package AND quorvel_webp_packages
     AND quorvel_gif_package AND quorvel_imagequant_package AND quorvel_heif_package)
    set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS
        "${quorvel_jpeg_package}, ${quorvel_spng_package}, ${quorvel_tiff_package}, ${quorvel_webp_packages}, ${quorvel_gif_package}, ${quorvel_imagequant_package}, ${quorvel_heif_package}")
  elseif(NOT QUORVEL_DPKG_QUERY)
    message(WARNING "No dpkg-query (Debian: dpkg) to name the codecs' packages: the command's package will "
                    "not depend on them")
  else()
    message(WARNING "dpkg does not know every codec's package: the command's package will not depend on them")
  endif()
endif()
foreach(entry IN LISTS QUORVEL_DEBIAN_PACKAGES)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  install(FILES ${QUORVEL_DEBIAN_DIR}/copyright ${QUORVEL_DEBIAN_DOCUMENTS}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The dynamic linker's cache is brought up to date by dpkg's ldconfig trigger. The symbols file
# tells dpkg-shlibdeps which version of the package brought each export: the export map's one,
# there since 1.0.0.1.
file(WRITE ${QUORVEL_DEBIAN_DIR}/triggers "activate-noawait ldconfig\n")
file(WRITE ${QUORVEL_DEBIAN_DIR}/symbols "libquorvel.so.${PROJECT_VERSION_MAJOR} libquorvel1 #MINVER#\n* Build-Depends-Package: libquorvel-dev\n ROZOzivode@Base 1.0.0.1\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
# All four parts: CPack would otherwise leave out the fourth.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Quorvel developers")
set(CPACK_PACKAGE_CONTACT ${QUORVEL_DEBIAN_MAINTAINER})
# Each package's description starts with its own summary line: an empty project summary keeps
# CPack from putting the project's before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVEL_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE quorvel)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORVEL_DEBIAN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from dpkg-shlibdeps; the library's shlibs file tells other packages' builds the same.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${QUORVEL_DEBIAN_DIR}/triggers ${QUORVEL_DEBIAN_DIR}/symbols)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "crystallize mosaic for 24-bit BMP files - shared library
Quorvel's one call, ROZOzivode(inputPath, outputPath), reads an uncompressed
24-bit BMP file, paints every 10 x 10 block of pixels with the block's mean
colour and writes the result, keeping the rest of the file byte for byte.
The output appears complete or not at all, and the call answers 999 or 1
with one line on standard output.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "crystallize mosaic for 24-bit BMP files - development files
Quorvel's one call, ROZOzivode(inputPath, outputPath), reads an uncompressed
24-bit BMP file, paints every 10 x 10 block of pixels with the block's mean
colour and writes the result.
.
This package holds what a program needs to be built with the library: the
header quorvel.h, the libquorvel.so link, a CMake package (Quorvel::quorvel),
quorvel.pc for pkg-config and the manual page ROZOzivode(3).")

set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_COMMAND_DESCRIPTION "paint every block of a picture with its mean colour
The quorvel command makes a crystallize mosaic of a BMP, PNG, JPEG, WebP,
TIFF, GIF, HEIC or AVIF picture, every frame of an animation and every page of
a TIFF: it paints every block of pixels (10 x 10, or any size up to 4096 x
4096) with the block's mean colour, in the whole picture or in regions, and
writes any of these formats. It reads and writes pipes, and writes a folder of
pictures on several threads at once. Every output appears complete or not at
all.")

# A source package of the project's own files only.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/__pycache__/")

include(CPack)
