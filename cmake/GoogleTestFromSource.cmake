# SPDX-License-Identifier: MIT
# GoogleTest built from Debian's sources (package googletest) with the project's compiler, for
# targets whose libraries Debian's libgtest-dev does not hold: Windows and cross-built Linux.
# Gives GTest::gtest and GTest::gtest_main, as find_package(GTest) does.
if(NOT EXISTS ${QUORVEL_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${QUORVEL_GOOGLETEST_SOURCE}: install the Debian package "
                      "googletest, or configure with -DBUILD_TESTING=OFF")
endif()
# Static, whatever the library is built as, so that the test programs run as they are.
set(BUILD_SHARED_LIBS OFF)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${QUORVEL_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Its warnings are not ours to fail on or to read (GCC 12 finds false ones in it for ARM).
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)
