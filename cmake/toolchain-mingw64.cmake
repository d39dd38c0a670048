# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC, POSIX thread model:
# g++-mingw-w64-x86-64-posix). Programs are linked statically, so they need no DLL beyond the
# system's own and run as they are under Wine or on Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_vmwp_mingw x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_vmwp_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vmwp_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_vmwp_mingw}-windres)

# Libraries and packages come from the mingw sysroot only; programs (code generators, go) from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_vmwp_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 8 and later: CancelIoEx, GetTickCount64, BCrypt.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
