# Windows x86-64 with the mingw-w64 posix-threads compilers (the win32 thread model
# has no std::thread). Programs run under Wine when CMake or CTest starts them.
#
# VX_WIN_DEPS names the folder scripts/windows-deps built the libraries into; it
# comes from -DVX_WIN_DEPS=... or the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(vx_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${vx_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vx_host}-g++-posix)
set(CMAKE_RC_COMPILER ${vx_host}-windres)

if(NOT VX_WIN_DEPS AND DEFINED ENV{VX_WIN_DEPS})
  set(VX_WIN_DEPS $ENV{VX_WIN_DEPS})
endif()
# try_compile projects read this file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VX_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${vx_host} ${VX_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the cross-built libraries, never the host's.
if(VX_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR}
      "${VX_WIN_DEPS}/lib/pkgconfig:${VX_WIN_DEPS}/share/pkgconfig:/usr/${vx_host}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# One self-contained .exe per program: no mingw runtime DLLs to ship beside it.
# libsodium and Opus are built with fortify checks, which need libssp.
# In C++23 mode g++ 12 emits std::type_info::operator== inline while the static
# libstdc++ also defines it; the two are the same code, so the linker may keep one.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_C_STANDARD_LIBRARIES "-lssp" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "-lssp" CACHE STRING "" FORCE)

# Each test program runs in a Wine prefix of its own build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/wine-run ${CMAKE_BINARY_DIR}/wine-prefix)
