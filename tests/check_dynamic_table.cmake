cmake_minimum_required(VERSION 3.20)
# Checks the shared object's dynamic table: it exports exactly the functions
# that the public header declares, those of the first release
# (exports_1.0.txt) under the version node VANTRIX_1.0, those that 1.1 added
# (exports_1.1.txt) under VANTRIX_1.1, and every later one under VANTRIX_1.2;
# each node inherits the one before; no other node, and no symbol under two.
# It needs nothing but the C library. It is hardened: bound at load
# (BIND_NOW) with a read-only relocation table (GNU_RELRO), a
# stack that is not executable, the stack protector's __stack_chk_fail and,
# when FORTIFIED (glibc; musl has none), fortified __*_chk calls of the C
# library. With TIME64_LIBC (a 32-bit target's libc.so.6), it binds no entry
# point of the C library for which that library has a 64-bit time or file
# offset counterpart.
# Arguments: LIBRARY, HEADER, NM, READELF, SANITIZED (the sanitizers, if any),
# FORTIFIED, TIME64_LIBC.
set(first_node VANTRIX_1.0)
set(second_node VANTRIX_1.1)
set(newest_node VANTRIX_1.2)
set(all_nodes ${first_node} ${second_node} ${newest_node})
foreach(tool NM READELF)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/declared_functions.cmake)
read_declared_functions(${HEADER} declared)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/exports_1.0.txt first_release REGEX "^OS")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/exports_1.1.txt second_release REGEX "^OS")

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE defined_table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" defined_lines "${defined_table}")
set(failures "")
set(exported "")
set(nodes "")
foreach(line ${defined_lines})
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@]+)(@@?(.*))?$")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(symbol ${CMAKE_MATCH_2})
  set(version "${CMAKE_MATCH_3}")
  if(type STREQUAL "A")
    # A version node the library defines.
    if(NOT symbol IN_LIST all_nodes)
      list(APPEND failures "defines a version node other than ${all_nodes}: ${symbol}")
    endif()
    list(APPEND nodes ${symbol})
    continue()
  endif()
  list(APPEND exported ${symbol})
  if(symbol IN_LIST first_release)
    set(version_node ${first_node})
  elseif(symbol IN_LIST second_release)
    set(version_node ${second_node})
  else()
    set(version_node ${newest_node})
  endif()
  if(NOT symbol IN_LIST declared)
    list(APPEND failures "exported but not declared by the header: ${symbol}${version}")
  elseif(NOT version STREQUAL "@@${version_node}")
    list(APPEND failures "not under the version node ${version_node}: ${symbol}${version}")
  elseif(NOT type STREQUAL "T")
    list(APPEND failures "exported as '${type}', not as a function: ${symbol}")
  endif()
endforeach()
foreach(symbol ${declared})
  if(NOT symbol IN_LIST exported)
    list(APPEND failures "declared but not exported: ${symbol}")
  endif()
endforeach()
foreach(symbol ${first_release} ${second_release})
  if(NOT symbol IN_LIST declared)
    list(APPEND failures "a function of an earlier release is no longer declared: ${symbol}")
  endif()
endforeach()
foreach(node ${all_nodes})
  if(NOT node IN_LIST nodes)
    list(APPEND failures "defines no version node ${node}")
  endif()
endforeach()
# A program bound to a node finds the earlier ones' functions too.
execute_process(COMMAND ${READELF} -V ${LIBRARY} OUTPUT_VARIABLE version_sections)
if(NOT version_sections MATCHES "Name: ${second_node}\n[^\n]*Parent 1: ${first_node}")
  list(APPEND failures "${second_node} does not inherit ${first_node}")
endif()
if(NOT version_sections MATCHES "Name: ${newest_node}\n[^\n]*Parent 1: ${second_node}")
  list(APPEND failures "${newest_node} does not inherit ${second_node}")
endif()
list(LENGTH exported exported_count)
list(REMOVE_DUPLICATES exported)
list(LENGTH exported distinct_count)
if(NOT exported_count EQUAL distinct_count)
  list(APPEND failures "a symbol is exported more than once (under several versions)")
endif()

execute_process(COMMAND ${NM} -D ${LIBRARY} OUTPUT_VARIABLE all_symbols)
string(REGEX MATCHALL "(__cxa_[a-z_]+|__gxx_personality[a-z0-9_]*|_Zn[wa][a-zA-Z0-9_]*|_Zd[la][a-zA-Z0-9_]*)" runtime "${all_symbols}")
list(REMOVE_ITEM runtime __cxa_finalize)
foreach(symbol ${runtime})
  list(APPEND failures "C++ runtime symbol: ${symbol}")
endforeach()

# All memory comes from malloc, which the tests can make fail.
string(REGEX MATCHALL " U (calloc|realloc|aligned_alloc|posix_memalign|memalign|valloc)[@\n]" other_allocators "${all_symbols}")
foreach(symbol ${other_allocators})
  list(APPEND failures "allocates other than by malloc: ${symbol}")
endforeach()

# The names the library takes from elsewhere, without their versions.
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined_table)
string(REGEX MATCHALL "U [^@\n]+" imports "${undefined_table}")
list(TRANSFORM imports REPLACE "^U " "")

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
foreach(entry ${needed})
  if(entry MATCHES "libstdc\\+\\+|libgcc_s")
    list(APPEND failures "needs the C++ runtime: ${entry}")
  endif()
endforeach()
# As on the device: the C library alone (a sanitized build adds its runtime):
# glibc's libc.so.6, or musl's libc.so. Where the stack protector's guard
# word is the dynamic loader's (__stack_chk_guard on ARM and AArch64), the
# loader is named too: it is part of the C library and loaded in every
# process anyway (musl's loader is its libc.so itself).
if(NOT SANITIZED)
  foreach(entry ${needed})
    if(entry MATCHES "\\[libc\\.so(\\.6)?\\]")
      continue()
    endif()
    if(entry MATCHES "\\[ld-(linux|musl)[-a-z0-9_]*\\.so\\.[0-9]+\\]" AND "__stack_chk_guard" IN_LIST imports)
      continue()
    endif()
    list(APPEND failures "needs more than the C library: ${entry}")
  endforeach()
endif()

# Hardening: every symbol bound at load, then the relocations made read-only.
if(NOT dynamic MATCHES "\\(BIND_NOW\\)|\\(FLAGS\\)[^\n]*BIND_NOW|\\(FLAGS_1\\)[^\n]*NOW")
  list(APPEND failures "not bound at load: no BIND_NOW in the dynamic section (-Wl,-z,now)")
endif()
execute_process(COMMAND ${READELF} -lW ${LIBRARY} OUTPUT_VARIABLE program_headers)
if(NOT program_headers MATCHES "\n +GNU_RELRO ")
  list(APPEND failures "no GNU_RELRO program header (-Wl,-z,relro)")
endif()
if(NOT program_headers MATCHES "\n +GNU_STACK [^\n]* RW +0x")
  list(APPEND failures "the stack is executable or unmarked (GNU_STACK is not RW)")
endif()
if(NOT "__stack_chk_fail" IN_LIST imports)
  list(APPEND failures "no stack protector: __stack_chk_fail is not imported (-fstack-protector-strong)")
endif()
set(fortified ${imports})
list(FILTER fortified INCLUDE REGEX "^__[a-z0-9_]+_chk$")
list(REMOVE_ITEM fortified __stack_chk_fail)
if(FORTIFIED AND NOT fortified)
  list(APPEND failures "no fortified call (__*_chk) is imported (-D_FORTIFY_SOURCE=2)")
endif()

# 2038: a 32-bit target binds the C library's 64-bit time entry points
# (__gettimeofday64, __clock_gettime64, __localtime64_r, ...), none of the
# 32-bit ones under their plain names, which fail or wrap after 2038-01-19.
# An import X is a 32-bit one when the C library also defines __X64,
# __X_time64 or, for X = name_r, __name64_r: the names glibc gives the
# 64-bit counterparts (of the file offset calls too, such as open, fstat).
set(time64_imports "")
if(TIME64_LIBC)
  execute_process(COMMAND ${NM} -D --defined-only ${TIME64_LIBC}
    OUTPUT_VARIABLE libc_table RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${TIME64_LIBC}")
  endif()
  string(REGEX MATCHALL " [TWi] [^@\n]+" libc_defined "${libc_table}")
  list(TRANSFORM libc_defined REPLACE "^ [TWi] " "")
  foreach(symbol ${imports})
    if(symbol MATCHES "^__.*(64|_time64)(_r)?$" AND symbol IN_LIST libc_defined)
      list(APPEND time64_imports ${symbol})
      continue()
    endif()
    set(counterparts __${symbol}64 __${symbol}_time64)
    if(symbol MATCHES "^(.*)_r$")
      list(APPEND counterparts __${CMAKE_MATCH_1}64_r)
    endif()
    foreach(counterpart ${counterparts})
      if(counterpart IN_LIST libc_defined)
        list(APPEND failures "binds the 32-bit entry point ${symbol}, not ${counterpart} (-D_TIME_BITS=64)")
        break()
      endif()
    endforeach()
  endforeach()
  if(NOT time64_imports)
    list(APPEND failures "imports no 64-bit time entry point: is time_t 64 bits (-D_TIME_BITS=64)?")
  endif()
endif()
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libvantrix\\.so\\.1\\]")
  list(APPEND failures "soname is not libvantrix.so.1")
endif()

list(LENGTH declared declared_count)
if(failures)
  list(LENGTH failures failure_count)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "dynamic table of ${LIBRARY} (${exported_count} exported, "
                      "${declared_count} declared, ${failure_count} faults):\n  ${text}")
endif()
list(LENGTH first_release first_count)
list(LENGTH second_release second_count)
math(EXPR newest_count "${exported_count} - ${first_count} - ${second_count}")
message(STATUS "${exported_count} exported functions, exactly the header's: ${first_count} under ${first_node}, "
               "${second_count} under ${second_node}, ${newest_count} under ${newest_node}; NEEDED: ${needed}")
message(STATUS "hardened: BIND_NOW, GNU_RELRO, __stack_chk_fail; fortified: ${fortified}")
if(TIME64_LIBC)
  message(STATUS "64-bit time entry points: ${time64_imports}")
endif()
