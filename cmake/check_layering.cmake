# The layering test: every #include "folder/file.h" in src/ must name a file
# of the including module or of a module it may reach (src/CMakeLists.txt).
# A header-only use of a higher layer links fine, so this is what catches it.
#
#   cmake -DSRC=<src folder> -DLAYERS=<build>/bt_layers.cmake -P check_layering.cmake
cmake_minimum_required(VERSION 3.25)
include(${LAYERS})

foreach(m IN LISTS BT_MODULE_NAMES)
  foreach(dir IN LISTS BT_DIRS_${m})
    set(BT_OWNER_${dir} ${m})
  endforeach()
endforeach()

set(faults "")
foreach(m IN LISTS BT_MODULE_NAMES)
  foreach(dir IN LISTS BT_DIRS_${m})
    file(GLOB files ${SRC}/${dir}/*.cpp ${SRC}/${dir}/*.h)
    foreach(f IN LISTS files)
      file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+/[^\"/]+\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE ".*\"(.+)/[^/\"]+\".*" "\\1" folder "${line}")
        set(owner "${BT_OWNER_${folder}}")
        file(RELATIVE_PATH rel ${SRC} ${f})
        if(NOT owner)
          string(APPEND faults "  src/${rel}: ${line} (no module has ${folder}/)\n")
        elseif(NOT owner STREQUAL m AND NOT owner IN_LIST BT_REACH_${m})
          string(APPEND faults "  src/${rel}: ${line} (${m} does not depend on ${owner})\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "includes across the layers:\n${faults}"
          "Declare the dependency in src/CMakeLists.txt if it is sound, else move the code.")
endif()
message(STATUS "layering: every include stays within the declared dependencies")
