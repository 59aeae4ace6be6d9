# Cross-compiles for 64-bit Windows with MinGW-w64. The tests run this build under Wine, where a 64-bit
# program starts in a moment and a 32-bit one may have to be emulated.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VYX_MINGW_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
