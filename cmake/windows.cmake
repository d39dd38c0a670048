# The Windows build (cross-compiled with mingw-w64, see toolchain-mingw64.cmake): the libraries
# the Linux build finds as packages are given here under the same target names.
#   * header-only libraries (JSON, command line, Boost, the date library's headers) come from
#     the build machine's include directory, staged one folder each so that no other header of
#     that directory (the C library's above all) is seen by the cross compiler;
#   * zlib from the mingw sysroot (libz-mingw-w64-dev), linked statically;
#   * GoogleTest built from its sources (libgtest-dev ships them).
# HTTPS, MD5 and the random source come from the system (WinHTTP, BCrypt), so neither libcurl nor
# OpenSSL is needed.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# The C runtime's printf family in its C99 form (%lld, %zu) rather than msvcrt's.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

set(VMWP_HOST_INCLUDE /usr/include CACHE PATH "Where the header-only libraries are taken from")
set(_stage ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_stage})
foreach(_dir nlohmann CLI boost date)
  if(NOT EXISTS ${VMWP_HOST_INCLUDE}/${_dir})
    message(FATAL_ERROR "${VMWP_HOST_INCLUDE}/${_dir} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK ${VMWP_HOST_INCLUDE}/${_dir} ${_stage}/${_dir} SYMBOLIC)
endforeach()

function(_vmwp_headers name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_stage}
                                           INTERFACE_INCLUDE_DIRECTORIES ${_stage})
endfunction()
_vmwp_headers(nlohmann_json::nlohmann_json)
_vmwp_headers(CLI11::CLI11)
_vmwp_headers(Boost::headers)
_vmwp_headers(date::date)
# Asio (under Beast) needs the socket library even when only its buffers and errors are used.
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)

find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
