# RAVELNET_SANITIZE=address,undefined or RAVELNET_SANITIZE=thread applies to every target.
if(RAVELNET_SANITIZE)
    set(_san "-fsanitize=${RAVELNET_SANITIZE}" -fno-omit-frame-pointer)
    if(RAVELNET_SANITIZE MATCHES "undefined")
        list(APPEND _san -fno-sanitize-recover=undefined)
        # clang 14's function check fails to build the coroutine files (and says little about
        # calls through a function pointer that the other checks do not).
        if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
            list(APPEND _san -fno-sanitize=function)
        endif()
    endif()
    if(RAVELNET_SANITIZE MATCHES "thread")
        # TSan does not model std::atomic_thread_fence, which Asio's reference counts use with
        # std::atomic (GCC warns, and shared executors are reported as races on release).
        # Asio's fallback counts use acquire-release operations that TSan understands.
        add_compile_options(-Wno-tsan)
        add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
    endif()
    # Sanitized builds carry full debug information for their reports; compressed, a whole
    # tree of them takes a third of the disk.
    list(APPEND _san -gz)
    add_compile_options(${_san})
    add_link_options(${_san})
endif()
