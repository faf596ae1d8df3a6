# Strict warnings for our own targets only; third-party headers come in as SYSTEM.
function(ravelnet_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
    # GCC 12 at -O2 reports maybe-uninitialized inside Asio's co_spawn (its default-constructed
    # result for a `||` branch over an optional<unique_ptr<...>>); a false positive that would
    # stop optimised builds, so it stays a warning there.
    target_compile_options(${target} PRIVATE
        $<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized>)
endfunction()
