# Packages, made by cpack in a build folder from what the install rules give: a Debian package
# from a Linux build, a ZIP from a Windows build. See docs/install.md.
set(CPACK_PACKAGE_NAME kelnf)
set(CPACK_PACKAGE_VENDOR "KelNF")
set(CPACK_PACKAGE_CONTACT "KelNF maintainers <maintainers@users.noreply.c-seed-766c90e4.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver for the NF fire alarm panel on an RS-232 line")
set(CPACK_PACKAGE_DESCRIPTION "KelNF keeps a live status image of an addressable fire alarm panel \
that speaks the NF serial protocol, for a supervisory host that loads it and calls KelMain. This \
package holds the driver, the host kernel library in its reference form, their headers, CMake \
and pkg-config files, the reference host kelhost, the panel simulator panelsim and the soak tool \
kelsoak.")
# The build's debugging information stays in the build folder.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Packages are made from a build folder, never the source tree.
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
    set(KELNF_WINDOWS_BITS 64)
  else()
    set(CPACK_SYSTEM_NAME win32)
    set(KELNF_WINDOWS_BITS 32)
  endif()
  # How a host loads the DLL, at the top of the archive.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${PROJECT_BINARY_DIR}/packaging/README.txt
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt DESTINATION .)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies from what the programs and libraries link (dpkg-shlibdeps); the package's own
  # libraries get a shlibs file and ldconfig runs on install and removal.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
  # The maintainer scripts run ldconfig as cpack's own would, make the user kelnf-serve@.service
  # runs as and tell a running systemd of the unit.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
