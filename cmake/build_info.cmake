# Writes the header that names the build for `--version`: the version of the
# project and the commit the sources were checked out at ("unknown" outside a
# git checkout or without git). Run at every build, so the commit follows the
# checkout without a new configure; the file is rewritten only when its text
# changes, so an unchanged commit rebuilds nothing.
#
#   cmake -DSRC=<source folder> -DOUT=<header> -DVERSION=<x.y.z> -P build_info.cmake
cmake_minimum_required(VERSION 3.25)

set(commit "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(commit "${out}")
  endif()
endif()

set(text "// Made by cmake/build_info.cmake at build time.\n"
         "#define BT_VERSION \"${VERSION}\"\n"
         "#define BT_COMMIT \"${commit}\"\n")
string(CONCAT text ${text})
file(CONFIGURE OUTPUT ${OUT} CONTENT "${text}")
