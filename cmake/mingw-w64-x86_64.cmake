# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, which
# std::jthread needs). Programs are linked statically so Wine runs them without extra DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_vv_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_vv_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vv_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_vv_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_vv_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
