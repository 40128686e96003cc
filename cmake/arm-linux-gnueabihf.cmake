# SPDX-License-Identifier: MIT
# Cross-builds for 32-bit ARMv7 Linux, hard-float, with Debian's cross compiler (package
# g++-arm-linux-gnueabihf), and runs the tests under qemu-user (package qemu-user):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# The compiler's own defaults are kept: armv7-a+fp (VFPv3-D16) and Thumb-2, without NEON, which
# not every ARMv7 processor has.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(QUORVEL_TARGET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${QUORVEL_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_TARGET}-g++)

# Programs start through the target's own loader, which finds the target's libraries under the
# cross root. qemu's -L (or QEMU_LD_PREFIX) is no way to find them: it also redirects every
# absolute path that exists under the root, "/" itself among them, so a program walking a path
# from "/" would walk the cross root instead.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm /usr/${QUORVEL_TARGET}/lib/ld-linux-armhf.so.3
  --library-path /usr/${QUORVEL_TARGET}/lib:/usr/lib/${QUORVEL_TARGET}:/lib/${QUORVEL_TARGET})
# The suites run a second time on a Cortex-A9 without NEON, where a NEON instruction stops the
# program: the library must not need what not every ARMv7 has.
set(QUORVEL_WITHOUT_NEON_ENVIRONMENT QEMU_CPU=cortex-a9,neon=off)

# The command's codecs are Debian's own packages for the target (libspng-dev:ARCH,
# libjpeg62-turbo-dev:ARCH, libtiff-dev:ARCH, libgif-dev:ARCH, libimagequant-dev:ARCH and
# libheif-dev:ARCH, installed beside the host's): pkg-config reads
# their files, and their headers come after the cross compiler's own, so that no header of the
# host's can stand in for one of the target's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUORVEL_TARGET}/pkgconfig:/usr/share/pkgconfig)
set(QUORVEL_TARGET_PACKAGE_FLAGS "SHELL:-idirafter /usr/include/${QUORVEL_TARGET}" "SHELL:-idirafter /usr/include")
set(QUORVEL_TARGET_PACKAGE_LINK_FLAGS -Wl,-rpath-link,/usr/lib/${QUORVEL_TARGET}:/lib/${QUORVEL_TARGET})

# Appended, so that a root given on the command line (an installed package, say) is searched too.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
