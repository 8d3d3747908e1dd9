# What both mingw-w64 toolchain files share; KELNF_MINGW_TRIPLE names the target.
set(CMAKE_C_COMPILER ${KELNF_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELNF_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELNF_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${KELNF_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${KELNF_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C++ runtime, libgcc and winpthread in every DLL and program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Windows programs run under wine on the build machine.
find_program(KELNF_WINE wine)
if(KELNF_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELNF_WINE})
endif()
