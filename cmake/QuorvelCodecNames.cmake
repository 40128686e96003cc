# SPDX-License-Identifier: MIT
# The command opens its codecs only when a picture needs them: these find the names it opens them
# by, which the command is built with (read with objdump), and the packages they come from, which
# only its Debian package needs (asked of dpkg-query).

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
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "objdump (Debian: binutils) is needed to read the ${prefix} library's name")
  endif()
  if(NOT EXISTS "${library}")
    message(FATAL_ERROR "No ${prefix} library at ${library} to read its name from")
  endif()
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  string(REGEX MATCH "SONAME +([^\n ]+)" found "${headers}")
  if(NOT status EQUAL 0 OR NOT found)
    message(FATAL_ERROR "${library} has no SONAME that ${CMAKE_OBJDUMP} can read")
  endif()
  set(${variable} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# QuorvelCodecPackage(DPKG_QUERY PREFIX SONAME VARIABLE): the Debian dependency on the package that
# holds the library, from that package's shlibs file, as dpkg-shlibdeps would have found it had the
# command linked the library; empty where dpkg does not know the file.
function(QuorvelCodecPackage dpkgQuery prefix soname variable)
  set(${variable} "" PARENT_SCOPE)
  QuorvelCodecFile(${prefix} library)
  execute_process(COMMAND ${dpkgQuery} --search ${library} OUTPUT_VARIABLE owner RESULT_VARIABLE status
    ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^ ,]+): ")
    return()
  endif()
  set(package ${CMAKE_MATCH_1})
  execute_process(COMMAND ${dpkgQuery} --control-show ${package} shlibs OUTPUT_VARIABLE shlibs
    RESULT_VARIABLE status ERROR_QUIET)
  string(REGEX MATCH "^(.+)\\.so\\.(.+)$" parts ${soname})
  string(REGEX MATCH "(^|\n)${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ([^\n]+)" line "${shlibs}")
  if(status EQUAL 0 AND line)
    set(${variable} ${CMAKE_MATCH_2} PARENT_SCOPE)
  endif()
endfunction()
