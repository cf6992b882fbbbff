# x86-64 with musl instead of glibc (Debian: musl-tools, musl-dev and the
# kernel headers of linux-libc-dev), as on Alpine-, OpenWrt- and
# Buildroot-style systems. Not a cross build: the programs run here as they
# are, under musl's loader or linked statically.
#
# C is compiled and linked by musl-gcc. The library's C++ files are compiled
# by the host's g++ against musl's C headers: they take only libstdc++'s
# headers (<atomic> and the like), never its run-time library, and the
# library is linked as C. Two things those headers expect of the C library
# are supplied from the build tree: the kernel's headers (musl-dev has no
# linux/futex.h), reached after musl's own, and __GLIBC_PREREQ, which
# libstdc++'s os_defines.h tests and which here is false: the library
# checks for glibc by __GLIBC__, and nothing here defines that.
#
# musl has no libstdc++ here, so GoogleTest cannot run against it: the
# build's tests are the C ones (tests/musl, the symbol checks, the consumer,
# the examples and the demo).
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
set(VANTRIX_TARGET_CXX_RUNTIME OFF)
set(VANTRIX_MUSL_ROOT /usr/lib/x86_64-linux-musl)
set(VANTRIX_MUSL_INCLUDE /usr/include/x86_64-linux-musl)

# The shims, generated into each build tree (try_compile's too).
set(vantrix_shims ${CMAKE_BINARY_DIR}/musl-shims)
file(MAKE_DIRECTORY ${vantrix_shims}/include)
foreach(dir linux asm-generic)
  file(CREATE_LINK /usr/include/${dir} ${vantrix_shims}/include/${dir} SYMBOLIC)
endforeach()
file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm ${vantrix_shims}/include/asm SYMBOLIC)
file(WRITE ${vantrix_shims}/glibc_prereq.h
  "/* libstdc++'s headers test glibc's version: not glibc, so never. */\n"
  "#define __GLIBC_PREREQ(major, minor) 0\n")

# g++'s own search list without the host's C headers: libstdc++'s
# directories, then musl's, then the compiler's (stddef.h and the like),
# then the kernel's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
  OUTPUT_QUIET ERROR_VARIABLE vantrix_search RESULT_VARIABLE vantrix_rc)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE vantrix_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT vantrix_rc EQUAL 0 OR NOT IS_DIRECTORY "${vantrix_gcc_include}")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} gives no include directories")
endif()
string(REGEX MATCHALL "\n [^\n]*/c\\+\\+/[^\n]*" vantrix_cxx_dirs "${vantrix_search}")
set(vantrix_cxx_flags -nostdinc)
foreach(dir ${vantrix_cxx_dirs} ${VANTRIX_MUSL_INCLUDE} ${vantrix_gcc_include} ${vantrix_shims}/include)
  string(STRIP "${dir}" dir)
  list(APPEND vantrix_cxx_flags -isystem ${dir})
endforeach()
list(APPEND vantrix_cxx_flags -include ${vantrix_shims}/glibc_prereq.h)
list(JOIN vantrix_cxx_flags " " CMAKE_CXX_FLAGS_INIT)

# Libraries and packages from musl's tree and the build's staging trees only.
if(NOT VANTRIX_MUSL_ROOT IN_LIST CMAKE_FIND_ROOT_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VANTRIX_MUSL_ROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
