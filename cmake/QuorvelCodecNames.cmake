# SPDX-License-Identifier: MIT
# The command opens its codecs only when a picture needs them: these find the names it opens them
# by and the packages they come from.

# QuorvelCodecFile(PREFIX VARIABLE): the file the linker would take for the first library
# pkg_check_modules(PREFIX ...) names. A cross build's pkg-config gives the name alone, which the
# target's compiler then finds.
function(QuorvelCodecFile prefix variable)
  list(GET ${prefix}_LINK_LIBRARIES 0 library)
  if(NOT IS_ABSOLUTE "${library}")
    list(GET ${prefix}_LIBRARIES 0 name)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.so OUTPUT_VARIABLE library
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  get_filename_component(library "${library}" REALPATH)
  set(${variable} ${library} PARENT_SCOPE)
endfunction()

# QuorvelSharedObjectName(PREFIX VARIABLE): the name under which that library is loaded at run
# time, its SONAME, such as libspng.so.0.
function(QuorvelSharedObjectName prefix variable)
  QuorvelCodecFile(${prefix} library)
  if(NOT EXISTS "${library}" OR NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "No library or objdump to read the ${prefix} library's name from")
  endif()
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  string(REGEX MATCH "SONAME +([^\n ]+)" found "${headers}")
  if(NOT status EQUAL 0 OR NOT found)
    message(FATAL_ERROR "${library} has no SONAME that ${CMAKE_OBJDUMP} can read")
  endif()
  set(${variable} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# QuorvelCodecPackage(PREFIX SONAME VARIABLE): the Debian dependency on the package that holds the
# library, from that package's shlibs file, as dpkg-shlibdeps would have found it had the command
# linked the library; empty where dpkg does not know the file.
function(QuorvelCodecPackage prefix soname variable)
  set(${variable} "" PARENT_SCOPE)
  find_program(QUORVEL_DPKG_QUERY dpkg-query)
  QuorvelCodecFile(${prefix} library)
  if(NOT QUORVEL_DPKG_QUERY)
    return()
  endif()
  execute_process(COMMAND ${QUORVEL_DPKG_QUERY} --search ${library} OUTPUT_VARIABLE owner RESULT_VARIABLE status
    ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^ ,]+): ")
    return()
  endif()
  set(package ${CMAKE_MATCH_1})
  execute_process(COMMAND ${QUORVEL_DPKG_QUERY} --control-show ${package} shlibs OUTPUT_VARIABLE shlibs
    RESULT_VARIABLE status ERROR_QUIET)
  string(REGEX MATCH "^(.+)\\.so\\.(.+)$" parts ${soname})
  string(REGEX MATCH "(^|\n)${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ([^\n]+)" line "${shlibs}")
  if(status EQUAL 0 AND line)
    set(${variable} ${CMAKE_MATCH_2} PARENT_SCOPE)
  endif()
endfunction()
