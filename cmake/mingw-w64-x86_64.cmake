# Cross build for Windows x86-64 with Debian's mingw-w64 GCC (posix threads), linked statically
# so that a program runs with nothing beside it. The libraries Debian has no mingw package of are
# cross-built by scripts/windows-deps.sh into KORVANE_WINDOWS_DEPS; the header-only ones come
# from the Debian packages through the folder of links that script makes.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVANE_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVANE_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${KORVANE_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KORVANE_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KORVANE_WINDOWS_DEPS)
    set(KORVANE_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/_deps/windows")
endif()
get_filename_component(KORVANE_WINDOWS_DEPS "${KORVANE_WINDOWS_DEPS}" ABSOLUTE)
# Qt for Windows (static), built once per machine into the user's cache folder by
# scripts/windows-deps.sh, which links it here; its tools (moc, rcc, uic) are the host's Qt's.
if(NOT KORVANE_WINDOWS_QT)
    set(KORVANE_WINDOWS_QT "${KORVANE_WINDOWS_DEPS}/qt")
endif()
# The link, not the folder it names: a build folder follows it to a Qt of a new key.
get_filename_component(KORVANE_WINDOWS_QT "${KORVANE_WINDOWS_QT}" ABSOLUTE)
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
# try_compile projects see the toolchain file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVANE_WINDOWS_DEPS KORVANE_WINDOWS_QT)

set(CMAKE_FIND_ROOT_PATH "/usr/${KORVANE_MINGW_TRIPLET}" "${KORVANE_WINDOWS_DEPS}"
    "${KORVANE_WINDOWS_QT}")
set(CMAKE_PREFIX_PATH "${KORVANE_WINDOWS_DEPS}" "${KORVANE_WINDOWS_QT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the cross-built libraries' files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${KORVANE_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${KORVANE_WINDOWS_DEPS}")
set(ZLIB_USE_STATIC_LIBS TRUE)

# Windows 10 is the oldest system served: its AF_UNIX sockets carry the simulated bus.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# GCC for mingw-w64 takes the out-of-line copy of an inline function (a COMDAT, of which the
# linker keeps the first it meets) for the very one its callers in the same source will reach,
# and with -fipa-ra lets those callers keep values in registers that copy leaves alone. A copy
# from a source compiled with other options uses other registers, and where the linker keeps it
# the callers' values are lost: Qt's random generator kept its output pointer in a register
# across its call of std::mt19937's refill, a test's copy of the refill was the one linked, and
# the generator wrote into its own state until it read far outside it. Without -fipa-ra every
# call keeps to the calling convention, whichever copy is linked; Qt is built so too
# (mingw-w64-qt.cmake).
add_compile_options(-fno-ipa-ra)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
