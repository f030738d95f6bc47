# Cross-compiles for 64-bit Windows with Debian's mingw-w64 toolchain (posix threads model).
# Pass -DVESK_WINDOWS_DEPS=<prefix> with the prefix scripts/windows-deps.sh fills.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VESK_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESK_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW_HOST}-windres)
set(CMAKE_AR ${VESK_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VESK_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# Handed on to try_compile projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_HOST} ${VESK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries first: the executables run without the toolchain's DLLs beside them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib .dll.a)

# Windows 10 APIs (GetIfTable2, CreateSymbolicLink flags, cpp-httplib's needs).
set(VESK_WINDOWS_DEFINES "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_C_FLAGS_INIT "${VESK_WINDOWS_DEFINES}")
set(CMAKE_CXX_FLAGS_INIT "${VESK_WINDOWS_DEFINES}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
