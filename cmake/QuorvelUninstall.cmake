# SPDX-License-Identifier: MIT
# cmake -DQUORVEL_MANIFEST=BUILD/quorvel_install_manifest.txt -P QuorvelUninstall.cmake
# Removes every file and link the last whole `cmake --install` of the project's rules wrote, as
# the manifest lists them (the build's `uninstall` target runs it, `quorvel_uninstall` under a
# parent). Folders are left, since others' files may share them. Fails if a listed file cannot be
# removed; one already gone is only reported.
if(NOT DEFINED QUORVEL_MANIFEST)
  message(FATAL_ERROR "QUORVEL_MANIFEST names no manifest: give -DQUORVEL_MANIFEST=BUILD/quorvel_install_manifest.txt")
endif()
if(NOT EXISTS "${QUORVEL_MANIFEST}")
  message(FATAL_ERROR "${QUORVEL_MANIFEST} does not exist: nothing was installed from this build, "
    "or only by components, whose installs leave no list")
endif()

file(STRINGS "${QUORVEL_MANIFEST}" installed)
set(failed "")
foreach(file IN LISTS installed)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    if(IS_DIRECTORY "${file}" AND NOT IS_SYMLINK "${file}")
      list(APPEND failed "${file} (a folder)")
      continue()
    endif()
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      list(APPEND failed "${file}")
    endif()
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()

if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "Could not remove:\n  ${failed}")
endif()
