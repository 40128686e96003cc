# SPDX-License-Identifier: MIT
# How the project's own targets are compiled: C++20 without compiler extensions, C11, -Wall -Wextra
# (and -Werror under QUORVEL_WERROR), symbols hidden unless exported (the static library's
# one-object link relies on it). Set on each target rather than on the folders or in the cache, so
# that a parent project that adds Quorvel with add_subdirectory keeps its own standard, warnings
# and visibility, and GoogleTest built from its sources keeps its own. The settings go over what a
# parent's CMAKE_CXX_STANDARD and the like gave the targets: the sources are C++20.

# QuorvelBuildSettings(FOLDER): every target made in FOLDER and in the project's folders under it.
function(QuorvelBuildSettings folder)
  set(warnings -Wall -Wextra)
  if(QUORVEL_WERROR)
    list(APPEND warnings -Werror)
  endif()
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      set_target_properties(${target} PROPERTIES
        CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF C_STANDARD 11
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
      target_compile_options(${target} PRIVATE ${warnings})
    endif()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS folders)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${subfolder} ours)
    if(ours)
      QuorvelBuildSettings(${subfolder})
    endif()
  endforeach()
endfunction()
