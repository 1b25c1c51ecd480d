# Checks that every source and header of src/ includes only its own folder
# and the folders its layer uses (cmake/layers.cmake).  The build refuses
# such includes in sources already; this also covers headers that no source
# of their own folder includes.
#   cmake -DSOURCE_DIR=<repository> -P tests/layering.cmake
cmake_minimum_required(VERSION 3.20)
include(${SOURCE_DIR}/cmake/layers.cmake)

set(violations "")
foreach(layer ${ZEMIO_LAYERS})
  zemio_layer_closure(${layer} allowed)
  file(GLOB files ${SOURCE_DIR}/src/${layer}/*.h ${SOURCE_DIR}/src/${layer}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" folder "${line}")
      if(folder IN_LIST ZEMIO_LAYERS AND NOT folder IN_LIST allowed)
        file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
        list(APPEND violations "${name}: ${layer} may not include ${folder} (${line})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n" text)
  message(FATAL_ERROR "includes against the layering:\n${text}")
endif()
list(LENGTH ZEMIO_LAYERS count)
message(STATUS "layering holds for ${count} layers")
