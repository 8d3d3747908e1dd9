# Cross build for 32-bit Windows with mingw-w64. The posix thread model compiler gives the
# C++ runtime its threads (std::mutex, std::condition_variable, std::thread); the DLLs and
# programs link that runtime, libgcc and winpthread statically, so they need nothing beyond
# the system's DLLs and orbkit.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KELNF_MINGW_TRIPLE i686-w64-mingw32)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
