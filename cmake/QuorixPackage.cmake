# The Debian package: `cpack -G DEB` in the build folder (or `cmake --build build --target package`)
# gives quorix_<version>_<arch>.deb with everything that cmake --install puts in place.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorix)
set(CPACK_PACKAGE_VENDOR "libquorix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library and tools for the Quorix Manager")
set(CPACK_PACKAGE_DESCRIPTION
  "libquorix sends vorel requests to a Quorix Manager as HTTP/1.1 POSTs inside a SOAP envelope and\
 hands back its replies and faults. The package holds the shared library, its header, pkg-config\
 and CMake files, the quorix command-line client and the quorix-demo-manager.")
set(CPACK_PACKAGE_CONTACT "libquorix developers <quorix-dev@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "libquorix developers <quorix-dev@example.org>")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libxerces-c3.2, libc6, libstdc++6")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# A shlibs file for packages built against it, and the ldconfig trigger for the SONAME link.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
