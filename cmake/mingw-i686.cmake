# Cross-compiles for 32-bit Windows with MinGW-w64: the DLL that the kit ships as.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VYX_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
