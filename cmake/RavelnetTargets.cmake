# Helpers that keep the per-room CMake files short. Sources are globbed per room so that
# adding a file to a room needs no edit of a shared list.

# ravelnet_library(<name> ALIAS <ns::name> DIR <dir> [ROOMS <room>...] [DEPS ...])
#   A static library from <dir>/src/**.cpp with public headers in <dir>/include. With ROOMS,
#   only the sources of those rooms (<dir>/src/<room>/**.cpp) go into it.
function(ravelnet_library name)
    cmake_parse_arguments(A "" "ALIAS;DIR" "ROOMS;DEPS;PRIVATE_DEPS" ${ARGN})
    if(A_ROOMS)
        set(_srcs)
        foreach(_room ${A_ROOMS})
            if(NOT IS_DIRECTORY ${A_DIR}/src/${_room})
                message(FATAL_ERROR "${name}: no room ${A_DIR}/src/${_room}")
            endif()
            file(GLOB_RECURSE _room_srcs CONFIGURE_DEPENDS ${A_DIR}/src/${_room}/*.cpp)
            list(APPEND _srcs ${_room_srcs})
        endforeach()
    else()
        file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${A_DIR}/src/*.cpp)
    endif()
    if(_srcs)
        add_library(${name} STATIC ${_srcs})
        target_include_directories(${name} PUBLIC ${A_DIR}/include PRIVATE ${A_DIR}/src)
        target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
        ravelnet_warnings(${name})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${A_DIR}/include)
        target_link_libraries(${name} INTERFACE ${A_DEPS})
    endif()
    add_library(${A_ALIAS} ALIAS ${name})
endfunction()

# ravelnet_link_check(<target>)
#   An empty program that takes every object of the static library <target> and nothing but
#   its declared dependencies: it fails to link when the library calls into a target it does
#   not link (one above it in the house's order, say), even where a whole program would find
#   the symbol elsewhere.
function(ravelnet_link_check target)
    set(_main ${CMAKE_CURRENT_BINARY_DIR}/link_check/${target}.cpp)
    file(GENERATE OUTPUT ${_main} CONTENT "int main() { return 0; }\n")
    add_executable(${target}_link_check ${_main})
    target_link_libraries(${target}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
endfunction()

# ravelnet_room_tests(<prefix> DIR <tests-dir> DEPS ...)
#   One GoogleTest executable per sub-folder of <tests-dir> (a room), label "unit" unless the
#   folder holds a file named LABELS naming one other label (gtest_discover_tests cannot carry
#   a list of labels).
function(ravelnet_room_tests prefix)
    cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
    file(GLOB _rooms LIST_DIRECTORIES true ${A_DIR}/*)
    foreach(_room ${_rooms})
        if(NOT IS_DIRECTORY ${_room})
            continue()
        endif()
        file(GLOB _srcs CONFIGURE_DEPENDS ${_room}/*.cpp)
        if(NOT _srcs)
            continue()
        endif()
        get_filename_component(_name ${_room} NAME)
        set(_labels unit)
        if(EXISTS ${_room}/LABELS)
            file(READ ${_room}/LABELS _labels)
            string(STRIP "${_labels}" _labels)
        endif()
        ravelnet_test(${prefix}_${_name} SOURCES ${_srcs} DEPS ${A_DEPS} LABELS ${_labels})
    endforeach()
endfunction()

# ravelnet_test(<name> SOURCES ... DEPS ... LABELS ...)
function(ravelnet_test name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
    ravelnet_warnings(${name})
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${A_LABELS}"
                         TIMEOUT 300)
endfunction()
