# Shared compiler settings, dependencies and helpers for every library of the tree.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(WIN32)
    # The Windows build takes the header-only libraries (asio, fmt, toml++, cpp-httplib) from the
    # Debian packages, through the folder of links scripts/windows-deps.sh makes; fmt is used in
    # its header-only mode there.
    include_directories(SYSTEM "${KORVANE_WINDOWS_DEPS}/host/include")
    add_library(fmt::fmt INTERFACE IMPORTED)
    target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
    # The programs are linked statically: a library a pkg-config file names by -lNAME resolves to
    # its static archive, never to the import library of a DLL beside it (libpthread.dll.a beside
    # libpthread.a would put both in one link).
    set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
else()
    find_package(fmt REQUIRED)
endif()

add_library(korvane_warnings INTERFACE)
target_compile_options(korvane_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers
    # GCC 12 misreads asio's coroutine frame allocation as mismatched new and delete.
    -Wno-mismatched-new-delete)

# Standalone asio with coroutines; no Boost.
add_library(korvane_asio INTERFACE)
target_compile_definitions(korvane_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(korvane_asio INTERFACE Threads::Threads)
if(WIN32)
    target_link_libraries(korvane_asio INTERFACE ws2_32 mswsock)
endif()

# The build settings as constants: #include "korvane/build_config.hpp".
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in"
    "${CMAKE_BINARY_DIR}/generated/korvane/build_config.hpp" @ONLY)
add_library(korvane_build_config INTERFACE)
target_include_directories(korvane_build_config INTERFACE "${CMAKE_BINARY_DIR}/generated")

# The compile options of the tests, the simulators and the benchmarks where the build is
# optimised with debug information: line tables only (a backtrace still names each function, file
# and line), without the locations of every variable through optimised code, whose tracking is
# about a third of such a source's compile time. The program's own code keeps full information.
set(KORVANE_TEST_CODE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g1>)

if(KORVANE_BUILD_TESTS)
    enable_testing()
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()

# korvane_add_library(<name> SOURCES ... [DEPS ...])
# A library whose public headers live in <dir>/include.
function(korvane_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE korvane_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# korvane_add_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable; each test case becomes its own CTest test (on Windows, the whole
# program is one).
function(korvane_add_test name)
    if(NOT KORVANE_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
        korvane_warnings)
    target_compile_options(${name} PRIVATE ${KORVANE_TEST_CODE_OPTIONS})
    if(WIN32)
        # Under wine a program's start and end alone take a second or more, which would be most
        # of the run if every case started its own: a Windows test program is one CTest test
        # that runs all its cases, with a hang guard for the whole of them.
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS "${ARG_LABELS}")
    else()
        gtest_discover_tests(${name}
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 5
            PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    endif()
endfunction()
