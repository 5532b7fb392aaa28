# Fails unless every include between the folders of src/ runs downwards or
# stays in its folder. The folders are layers, from the bottom:
#   core    counts and reals, table views, scratch arrays, build checks
#   basis   basis blocks
#   fit     the design matrix and the call of dqrls
#   model   selection tables, criteria, the two-group fit
#   select  the cut-off scan
#   host    the extern "C" entry points, R's routine table, the export mark
# A file at the top of src/ (build_checks.cpp) counts as the bottom layer.
#   cmake -DSRC=<repo>/src -P check_layers.cmake
set(layers core basis fit model select host)
file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*.cpp" "${SRC}/*.hpp" "${SRC}/*.h")
set(bad "")
set(arrows 0)
foreach(f IN LISTS files)
  get_filename_component(dir "${f}" DIRECTORY)
  if(dir STREQUAL "")
    set(dir core)
  endif()
  list(FIND layers "${dir}" from)
  if(from LESS 0)
    string(APPEND bad "\n  ${f}: folder ${dir} is no layer")
    continue()
  endif()
  file(STRINGS "${SRC}/${f}" includes REGEX "^#include \"[a-z_]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([a-z_]+)/.*$" "\\1" to_dir "${line}")
    list(FIND layers "${to_dir}" to)
    if(to LESS 0)
      string(APPEND bad "\n  ${f}: ${line} names no layer")
    elseif(to GREATER from)
      string(APPEND bad "\n  ${f} (${dir}) reaches up: ${line}")
    endif()
    if(NOT to_dir STREQUAL dir)
      math(EXPR arrows "${arrows} + 1")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes against the layering:${bad}")
endif()
message(STATUS "${arrows} includes between layers, all downwards")
