# SPDX-License-Identifier: MIT
# The Debian packages: `cpack -G DEB` in the build folder (or `cmake --build build --target
# package`) gives one package per install component, as Debian splits a C library:
#   libquorix1      runtime      the shared library (named after its SONAME), with a shlibs file
#   libquorix-dev   development  header, .so link, quorix.pc, the CMake package, section 3 pages
#   quorix-tools    tools        quorix, quorix-demo-manager, their pages, bash completion
#   python3-quorix  python       the Python binding
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(QUORIX_DEB_RUNTIME libquorix1)
set(QUORIX_DEB_DEVELOPMENT libquorix-dev)
set(QUORIX_DEB_TOOLS quorix-tools)
set(QUORIX_DEB_PYTHON python3-quorix)

# The hardening of Debian's own packages, from dpkg-buildflags (fortified functions, stack
# protector, read-only relocations bound at start-up), for the library and the tools of an
# optimised build; sanitized, threads-checked and torture builds keep their own flags.
option(QUORIX_HARDENING "Build the library and tools with dpkg-buildflags' hardening" ON)
find_program(QUORIX_DPKG_BUILDFLAGS dpkg-buildflags)
if(QUORIX_HARDENING AND QUORIX_DPKG_BUILDFLAGS AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
   AND NOT QUORIX_SANITIZE AND NOT QUORIX_TSAN AND NOT QUORIX_TORTURE)
  set(qrx_hardening)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${QUORIX_DPKG_BUILDFLAGS} --get ${kind} OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # Only the hardening: the build type chooses optimisation and debugging information.
    list(FILTER flags INCLUDE REGEX "^-(D_FORTIFY_SOURCE|fstack-|fcf-|Wformat|Werror=format|Wl,-z,)")
    set(qrx_hardening_${kind} ${flags})
  endforeach()
  foreach(target ${QRX_ALL_LAYERS} qrx_manager_wire quorix quorix-cli quorix-demo-manager)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE ${qrx_hardening_CPPFLAGS} ${qrx_hardening_CXXFLAGS})
    endif()
  endforeach()
  foreach(target quorix quorix-cli quorix-demo-manager)
    target_link_options(${target} PRIVATE ${qrx_hardening_LDFLAGS})
  endforeach()
endif()

set(QUORIX_DEB_RELEASE 1)
set(QUORIX_DEB_VERSION ${PROJECT_VERSION}-${QUORIX_DEB_RELEASE})

# Every package carries the copyright, the upstream changelog and the Debian changelog in
# /usr/share/doc/<package>.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  ${PROJECT_BINARY_DIR}/debian/changelog.gz ${PROJECT_BINARY_DIR}/debian/README.md.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND ${QUORIX_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/changelog >
          ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${QUORIX_GZIP} -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md >
          ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${QUORIX_GZIP} -9nc ${PROJECT_SOURCE_DIR}/README.md >
          ${PROJECT_BINARY_DIR}/debian/README.md.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          ${PROJECT_SOURCE_DIR}/README.md VERBATIM)
add_custom_target(qrx_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component runtime development tools python)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
    ${PROJECT_BINARY_DIR}/debian/changelog.gz ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUORIX_DEB_${upper}} COMPONENT ${component})
endforeach()
# The smallest program and the README, for whoever builds against the library.
install(FILES ${PROJECT_BINARY_DIR}/debian/README.md.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUORIX_DEB_DEVELOPMENT} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/examples/hello.c
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUORIX_DEB_DEVELOPMENT}/examples
  COMPONENT development)

# Installed under /usr, the tools find the library where the system looks anyway, and a
# search path of their own is what Debian forbids; elsewhere they keep $ORIGIN/../lib.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    foreach(tool quorix quorix-demo-manager)
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}/usr/${CMAKE_INSTALL_BINDIR}/\${tool}\")
    endforeach()
  endif()
" COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorix)
set(CPACK_PACKAGE_VENDOR "libquorix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORIX_DEB_RELEASE})
set(CPACK_PACKAGE_CONTACT "libquorix developers <quorix-dev@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SOURCE quorix)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quorix.example.org/)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies on the system's libraries come from the ELF files themselves; libquorix.so.1,
# which no installed package provides yet, is named by hand where it is needed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(qrx_exact "${QUORIX_DEB_RUNTIME} (= ${QUORIX_DEB_VERSION})")
# Version 1.0.0 came as one package, quorix, holding what the first three hold now; they take
# its files over, and it must be upgraded or removed first.
foreach(component RUNTIME DEVELOPMENT TOOLS)
  set(CPACK_DEBIAN_${component}_PACKAGE_BREAKS "quorix (<= 1.0.0)")
  set(CPACK_DEBIAN_${component}_PACKAGE_REPLACES "quorix (<= 1.0.0)")
endforeach()
# The library and its development files of several architectures can be installed side by side;
# the tools serve any architecture's programs.
set(CPACK_QUORIX_MULTIARCH_${QUORIX_DEB_RUNTIME} same)
set(CPACK_QUORIX_MULTIARCH_${QUORIX_DEB_DEVELOPMENT} same)
set(CPACK_QUORIX_MULTIARCH_${QUORIX_DEB_TOOLS} foreign)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QUORIX_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file (only the runtime package holds a shared library), so that a package built
# against the library depends on this version or a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The symbols file names the version each function first appeared in; a function added later
# gets a line with its own version.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/symbols)
# CPack runs ldconfig from postinst and postrm, where Debian wants the ldconfig trigger, and
# writes no Multi-Arch field: a script mends both in the built packages.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/post-build.cmake)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library for the Quorix Manager
libquorix sends requests of the vorel dialect to a Quorix Manager as HTTP/1.1
POSTs inside a SOAP envelope, waits for the answer within a time limit, and
hands back the Manager's reply or fault, or in raw mode the reply data as XML,
HTML, WML or plain text.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QUORIX_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${qrx_exact}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "client library for the Quorix Manager (development files)
libquorix sends requests of the vorel dialect to a Quorix Manager as HTTP/1.1
POSTs inside a SOAP envelope and hands back the Manager's reply or fault.
.
This package holds what is needed to build programs that use the library:
the header quorix.h, the libquorix.so link, quorix.pc for pkg-config, the
CMake package (find_package(Quorix)) and the manual pages of the functions,
starting with quorix(3).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${QUORIX_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${qrx_exact}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line client and demo Manager for libquorix
quorix sends one request document, or a status request, to a Quorix Manager
through libquorix and writes the reply; its exit status tells the class of the
library's result code. quorix-demo-manager answers status and echo requests,
for developing against the library without a real Manager.
.
Bash completion for quorix is included.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${QUORIX_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${qrx_exact}, python3:any")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# Byte-compiled on installing, and the compiled files removed again before removing.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/python3-quorix/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/python3-quorix/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python binding of libquorix, the Quorix Manager client
The quorix module wraps libquorix with ctypes: a Client object that sends
status requests, request documents and request files, in raw mode as well,
and raises QuorixError with the result code, its name and text, and the fault
document when a call fails.")

include(CPack)
