# Unity build: the product library and the test programs compile their files in batches, each
# batch one translation unit that includes its files in turn. Most of a file's compile time
# here is the project's own headers and the templates they instantiate (JSON, Qt containers),
# which a batch parses and instantiates once instead of once per file.
#
# Files in a batch share one scope: two files' helpers of the same name in anonymous namespaces,
# `using` declarations and macros meet. Such helpers get distinct names; a file that cannot share
# (a name Qt's macros would erase, a declaration it must not see) is kept out of the batches with
# SKIP_UNITY_BUILD_INCLUSION where its target is defined.
include_guard(GLOBAL)

option(VV_UNITY_BUILD "Compile the product library and the test programs in batches of files" ON)
set(VV_UNITY_BATCH_SIZE 16 CACHE STRING "Files per batch in the unity build")

function(vv_unity_build target)
  if(VV_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VV_UNITY_BATCH_SIZE})
  endif()
endfunction()
