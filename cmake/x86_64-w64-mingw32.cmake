# Cross build for 64-bit Windows with mingw-w64, for running the Windows suites under a wine
# that has no 32-bit side. The shipped driver is the 32-bit one (i686-w64-mingw32.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KELNF_MINGW_TRIPLE x86_64-w64-mingw32)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
