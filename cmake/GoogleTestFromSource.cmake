# GoogleTest built from Debian's sources (/usr/src/googletest) with this build's compiler, for
# targets that Debian's prebuilt libgtest does not serve: 32-bit x86 and Windows. Gives the
# same GTest::gtest and GTest::gtest_main targets as find_package(GTest).
set(KELNF_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${KELNF_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest_main) # recent GoogleTest sources name them so themselves
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
