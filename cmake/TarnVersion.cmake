# tarn_stamp_version(<target>)
# Gives the target TARN_VERSION_MAJOR, _MINOR, _PATCH and _TWEAK (unsigned literals) from the
# project version, the one place the version of every program comes from. Missing parts are 0.
# The programs turn them into their version record (the .tarn_version section); tests that
# check a record compare against the same definitions.
function(tarn_stamp_version target)
  set(defs)
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(value "${PROJECT_VERSION_${part}}")
    if(value STREQUAL "")
      set(value 0)
    endif()
    list(APPEND defs TARN_VERSION_${part}=${value}u)
  endforeach()
  target_compile_definitions(${target} PRIVATE ${defs})
endfunction()
