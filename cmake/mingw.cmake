# What the MinGW-w64 toolchains share. The file that includes this one sets VYX_MINGW_TARGET first.
set(CMAKE_SYSTEM_NAME Windows)

# Only the "posix" flavour of g++ 12 has std::mutex and std::condition_variable.
set(CMAKE_C_COMPILER ${VYX_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VYX_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${VYX_MINGW_TARGET}-windres)

# Headers and libraries come from CMAKE_FIND_ROOT_PATH and MinGW, never from the host; programs that the
# build runs, such as protoc-c, are the host's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VYX_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Programs carry MinGW's C++ and thread runtimes, as the library does, and so run with nothing beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
