# The layers of zemio, lowest first, and the folders each one uses.
#
# Each folder under src/ is a layer.  A layer may use only the layers listed
# for it (and, through them, theirs): the arrows point down, so the core
# can be embedded without the command line, and a lower layer never needs
# a higher one to build.  Read by the top-level CMakeLists.txt, which makes
# one library per layer from this table, and by tests/layering.cmake, which
# checks every source and header against it.  `python` is the facade of the
# Python package and `jni` the Java library: each stands on the core beside
# the command line and never uses it.
set(ZEMIO_LAYERS base comp index modules stats brick query survey analyze python cli jni)
set(ZEMIO_LAYER_USES_base "")
set(ZEMIO_LAYER_USES_comp base)
set(ZEMIO_LAYER_USES_index base)
set(ZEMIO_LAYER_USES_modules base index)
set(ZEMIO_LAYER_USES_stats base index modules)
set(ZEMIO_LAYER_USES_brick base comp index modules stats)
set(ZEMIO_LAYER_USES_query base index modules brick)
set(ZEMIO_LAYER_USES_survey base query)
set(ZEMIO_LAYER_USES_analyze base modules query)
set(ZEMIO_LAYER_USES_python base index modules brick query)
set(ZEMIO_LAYER_USES_cli base comp index modules stats brick query survey analyze)
# The Java library: the core without the command line.
set(ZEMIO_LAYER_USES_jni base comp index modules stats brick query survey)

# `out` gets `layer` and every layer it uses, directly or not.
function(zemio_layer_closure layer out)
  set(closure ${layer})
  set(pending ${ZEMIO_LAYER_USES_${layer}})
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST closure)
      list(APPEND closure ${next})
      list(APPEND pending ${ZEMIO_LAYER_USES_${next}})
    endif()
  endwhile()
  set(${out} ${closure} PARENT_SCOPE)
endfunction()
