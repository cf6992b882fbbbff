# The consumer check, one STEP per ctest test:
#   install       installs the build (PROJECT_BUILD_DIR) into WORK_DIR/stage;
#   find_package  builds consumer/ with CMake against the stage and runs it;
#   pkg_config    compiles consumer.c with the flags vantrix.pc gives, runs it.
# A cross build passes TOOLCHAIN_FILE and runs the program through EMULATOR
# (a command whose words are separated by '|'); READELF reads its program.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
set(stage ${WORK_DIR}/stage)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(run_consumer program)
  run(${EMULATOR} ${program})
  if(NOT output MATCHES "consumer: ok")
    message(FATAL_ERROR "${program}:\n${output}")
  endif()
  message(STATUS "${output}")
endfunction()

function(program_interpreter program result)
  run(${READELF} -l ${program})
  set(interpreter "")
  if(output MATCHES "Requesting program interpreter: ([^]\n]+)\\]")
    set(interpreter ${CMAKE_MATCH_1})
  endif()
  set(${result} "${interpreter}" PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${stage})
  run(${CMAKE_COMMAND} --install ${PROJECT_BUILD_DIR} --prefix ${stage})
  message(STATUS "installed into ${stage}")

elseif(STEP STREQUAL "find_package")
  set(build ${WORK_DIR}/find_package)
  file(REMOVE_RECURSE ${build})
  set(configure -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${stage})
  if(TOOLCHAIN_FILE)
    # The installed copy of the build's toolchain file, as an application
    # takes it; it searches the target's root only, and the stage is one more.
    get_filename_component(toolchain_name ${TOOLCHAIN_FILE} NAME)
    set(installed_toolchain ${stage}/${LIBDIR}/cmake/vantrix/toolchains/${toolchain_name})
    if(NOT EXISTS ${installed_toolchain})
      message(FATAL_ERROR "${toolchain_name} is not installed (${installed_toolchain})")
    endif()
    list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${installed_toolchain} -DCMAKE_FIND_ROOT_PATH=${stage})
  else()
    list(APPEND configure -DCMAKE_C_COMPILER=${C_COMPILER})
  endif()
  run(${CMAKE_COMMAND} ${configure})
  run(${CMAKE_COMMAND} --build ${build})
  # Linked as C, as the package says the archive needs no C++ run time: a
  # C++ link on a C tool chain such as musl's gives a program of the build
  # machine's C library, with that library's loader.
  file(WRITE ${build}/probe.c "int main(void) { return 0; }\n")
  run(${C_COMPILER} ${build}/probe.c -o ${build}/probe)
  program_interpreter(${build}/probe expected)
  program_interpreter(${build}/consumer linked)
  if(NOT linked STREQUAL expected)
    message(FATAL_ERROR "${build}/consumer has the loader '${linked}', not the C compiler's '${expected}'")
  endif()
  # The imported target's location reaches the program's run path.
  run_consumer(${build}/consumer)

elseif(STEP STREQUAL "pkg_config")
  set(build ${WORK_DIR}/pkg_config)
  file(REMOVE_RECURSE ${build})
  file(MAKE_DIRECTORY ${build})
  # Only the stage's .pc files, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${stage}/${LIBDIR}/pkgconfig)
  unset(ENV{PKG_CONFIG_PATH})
  run(pkg-config --cflags --libs vantrix)
  separate_arguments(flags UNIX_COMMAND "${output}")
  run(${C_COMPILER} -std=c99 -pedantic-errors -Wall -Wextra -Werror
      ${SOURCE_DIR}/consumer.c -o ${build}/consumer ${flags})
  set(ENV{LD_LIBRARY_PATH} ${stage}/${LIBDIR})
  run_consumer(${build}/consumer)

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
