# The installed tree: the driver and the host kernel library side by side in the library folder
# (the driver finds liborbkit next to itself), the public headers, kelhost, panelsim and kelsoak
# with their manual pages (tools/CMakeLists.txt), and what a host project builds against:
# find_package(KelNF) and pkg-config's kelnf and orbkit.
include(CMakePackageConfigHelpers)

# The public headers alone, for hosts that load the driver and link nothing of it.
add_library(kelnf_headers INTERFACE)
target_include_directories(kelnf_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/orbkit/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(kelnf_headers PROPERTIES EXPORT_NAME headers)
set_target_properties(orbkit PROPERTIES EXPORT_NAME orbkit)

# Hosts load the driver at run time, so it is installed but not exported as a target to link;
# on Windows its import library comes along for hosts that link KelMain all the same.
install(TARGETS kelnf
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS orbkit kelnf_headers EXPORT KelNFTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/kelnf.h include/kelnf_line.h orbkit/include/orbkit.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Where the driver lands, relative to the prefix: the DLL beside the programs on Windows.
if(WIN32)
  set(KELNF_DRIVER_INSTALL_PATH ${CMAKE_INSTALL_BINDIR}/kelnf.dll)
else()
  set(KELNF_DRIVER_INSTALL_PATH ${CMAKE_INSTALL_LIBDIR}/libkelnf.so)
endif()

# find_package(KelNF 0.1): KelNF::headers, KelNF::orbkit, and the driver as KelNF::driver (a
# module: loaded, never linked) and KelNF_DRIVER_LIBRARY. Every path is relative to the file, so
# the tree may be installed under any prefix and moved.
set(KELNF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KelNF)
install(EXPORT KelNFTargets NAMESPACE KelNF:: DESTINATION ${KELNF_CMAKE_DIR})
configure_package_config_file(cmake/KelNFConfig.cmake.in ${PROJECT_BINARY_DIR}/KelNFConfig.cmake
  INSTALL_DESTINATION ${KELNF_CMAKE_DIR}
  PATH_VARS KELNF_DRIVER_INSTALL_PATH)
# Same major version: the records crossing KelMain keep their layout within it.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelNFConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KelNFConfig.cmake ${PROJECT_BINARY_DIR}/KelNFConfigVersion.cmake
  DESTINATION ${KELNF_CMAKE_DIR})

# pkg-config: orbkit to compile and link against the kernel library, kelnf for the headers and
# the driver's path (pkg-config --variable=driver kelnf). The prefix is found from the .pc
# file's own folder, so these too hold under any prefix.
set(KELNF_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KELNF_PC_PREFIX /prefix/${KELNF_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" KELNF_PC_PREFIX "\${pcfiledir}/${KELNF_PC_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KELNF_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KELNF_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(KELNF_PC_DRIVER "\${prefix}/${KELNF_DRIVER_INSTALL_PATH}")
configure_file(cmake/kelnf.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/kelnf.pc @ONLY)
configure_file(cmake/orbkit.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/orbkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/kelnf.pc ${PROJECT_BINARY_DIR}/pkgconfig/orbkit.pc
  DESTINATION ${KELNF_PKGCONFIG_DIR})
