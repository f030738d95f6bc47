# Cross-compiles for macOS with zig 0.11 (scripts/install-deps.sh --macos): clang 16 with the
# macOS libc headers and libSystem stubs zig carries, libc++ built by zig for the target, and
# zig's own Mach-O linker. No Apple framework is available (CommonCrypto is part of libSystem).
#   -DVESK_MACOS_ARCH=x86_64|aarch64 (default x86_64)
#   -DVESK_MACOS_DEPS=<prefix filled by scripts/macos-deps.sh for that architecture>
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20)
if(NOT VESK_MACOS_ARCH)
  set(VESK_MACOS_ARCH x86_64)
endif()
if(VESK_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(VESK_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "VESK_MACOS_ARCH must be x86_64 or aarch64, not ${VESK_MACOS_ARCH}")
endif()
# macOS 11 is the oldest release whose libc++ has everything the code uses (std::filesystem).
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)
set(CMAKE_OSX_ARCHITECTURES "")
set(CMAKE_OSX_SYSROOT "")

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/ranlib CACHE FILEPATH "")
set(CMAKE_C_COMPILER_TARGET ${VESK_MACOS_ARCH}-macos)
set(CMAKE_CXX_COMPILER_TARGET ${VESK_MACOS_ARCH}-macos)
# Object files are cached like the native build's.
find_program(VESK_MACOS_CCACHE ccache)
if(VESK_MACOS_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${VESK_MACOS_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VESK_MACOS_CCACHE})
endif()

# Handed on to try_compile projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_MACOS_ARCH VESK_MACOS_DEPS)
set(CMAKE_FIND_ROOT_PATH ${VESK_MACOS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Everything the prefix holds is static; no framework search outside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_FRAMEWORK NEVER)
set(CMAKE_FIND_APPBUNDLE NEVER)
