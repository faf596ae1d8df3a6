# RAVELNET_SANITIZE=address,undefined or RAVELNET_SANITIZE=thread applies to every target.
if(RAVELNET_SANITIZE)
    set(_san "-fsanitize=${RAVELNET_SANITIZE}" -fno-omit-frame-pointer)
    if(RAVELNET_SANITIZE MATCHES "undefined")
        list(APPEND _san -fno-sanitize-recover=undefined)
    endif()
    add_compile_options(${_san})
    add_link_options(${_san})
endif()
