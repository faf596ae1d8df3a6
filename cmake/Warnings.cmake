# Strict warnings for our own targets only; third-party headers come in as SYSTEM.
# RAVELNET_WERROR (CI and developer builds, on in scripts/test.sh) makes them errors; a user's
# build stays off, so that a warning a newer compiler adds does not stop it.
function(ravelnet_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
    if(RAVELNET_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    # GCC 12 at -O2 reports maybe-uninitialized inside Asio's co_spawn (its default-constructed
    # result for a `||` branch over an optional<unique_ptr<...>>); a false positive that would
    # stop optimised builds, so it stays a warning there.
    # Likewise mismatched-new-delete on Asio's coroutine frames (their class-specific operator
    # new and delete do match) and free-nonheap-object on moved-from standard containers.
    target_compile_options(${target} PRIVATE
        $<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized -Wno-error=mismatched-new-delete
                                  -Wno-error=free-nonheap-object>)
endfunction()
