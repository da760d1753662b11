# Cross build for Windows x64 with Debian's mingw-w64 toolchain.
# The -posix flavour provides std::thread and std::mutex on top of winpthreads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_ASM_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Everything static: the setup program must run on a bare Windows installation.
# No link time in the PE header, so that the same sources link to the same bytes
# (the launcher is part of the payload, whose digest is published). No symbol
# table in Release builds: it is some 0.8 MB of every setup program and
# launcher that players download, and nothing at run time reads it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
# zlib too: find_package(ZLIB) would otherwise pick the import library libz.dll.a.
set(ZLIB_USE_STATIC_LIBS ON)
