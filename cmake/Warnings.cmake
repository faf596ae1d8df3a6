# Strict warnings for our own targets only; third-party headers come in as SYSTEM.
# RAVELNET_WERROR (CI and developer builds, on in scripts/test.sh) makes them errors; a user's
# build stays off, so that a warning a newer compiler adds does not stop it.
function(ravelnet_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
    if(RAVELNET_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
