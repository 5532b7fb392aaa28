# Installs the build BUILD into a fresh prefix below WORK and builds the C
# caller of caller/ against that installation twice, once with CMake's
# find_package(quelmo) and once with pkg-config, and runs both programs.
#   cmake -DBUILD=... -DWORK=... -DCALLER=... -DCC=... -DGENERATOR=... -P install_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}")

# find_package(quelmo) and quelmo::quelmo.
run(${CMAKE_COMMAND} -S "${CALLER}" -B "${WORK}/caller-cmake" -G "${GENERATOR}" -DCMAKE_C_COMPILER=${CC}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${WORK}/caller-cmake")
run("${WORK}/caller-cmake/caller")

# pkg-config --cflags --libs quelmo.
file(GLOB_RECURSE pc "${prefix}/*/quelmo.pc")
if(NOT pc)
  message(FATAL_ERROR "no quelmo.pc below ${prefix}")
endif()
get_filename_component(pcdir "${pc}" DIRECTORY)
find_program(PKG_CONFIG pkg-config REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} ${PKG_CONFIG} --cflags --libs quelmo
                RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know quelmo in ${pcdir}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c99 -Wall -Werror "${CALLER}/caller.c" ${flags} -lm -o "${WORK}/caller-pc")
run("${WORK}/caller-pc")

file(REMOVE_RECURSE "${WORK}")
