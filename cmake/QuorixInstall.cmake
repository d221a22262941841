# SPDX-License-Identifier: MIT
# Install rules: the library with its SONAME links, the header, quorix.pc for pkg-config, the
# CMake package (find_package(Quorix) giving Quorix::quorix), the library's manual pages, the
# client, the demo Manager, their manual pages and the client's bash completion, all in the
# GNUInstallDirs places, and the Python binding. Each belongs to one component, which is one
# Debian package (cmake/QuorixPackage.cmake): runtime, development, tools, python.
# Libraries go into the multiarch folder (lib/x86_64-linux-gnu) wherever the compiler names one,
# under /usr/local as under /usr: Debian's loader, pkg-config and CMake look there for both, and
# packages of two architectures can then be installed side by side.
# A build folder configured before this took GNUInstallDirs' plain "lib", which moves once.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT QUORIX_MULTIARCH_LIBDIR_SET AND
   (NOT DEFINED CMAKE_INSTALL_LIBDIR OR CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
    "Object code libraries (lib/<multiarch>)" FORCE)
endif()
set(QUORIX_MULTIARCH_LIBDIR_SET ON CACHE INTERNAL "")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorix)

install(TARGETS quorix EXPORT QuorixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/quorix.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT QuorixTargets NAMESPACE Quorix:: DESTINATION ${QUORIX_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorixConfig.cmake INSTALL_DESTINATION ${QUORIX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorixConfig.cmake ${PROJECT_BINARY_DIR}/QuorixConfigVersion.cmake
  DESTINATION ${QUORIX_CMAKE_DIR} COMPONENT development)

# quorix.pc names absolute folders, so its prefix is filled in when installing, for the prefix
# installed into (cmake --install --prefix, or the package's /usr), not the one configured.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(QUORIX_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(QUORIX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(QUORIX_PC_PREFIX "@QUORIX_PC_PREFIX@") # kept for the install step
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorix.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/quorix.pc.in
  @ONLY)
install(CODE "
  # One file per destination: two installs of this build may run at once.
  set(QUORIX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 QUORIX_PC_KEY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(QUORIX_PC_FILE \"${PROJECT_BINARY_DIR}/pkgconfig/\${QUORIX_PC_KEY}/quorix.pc\")
  configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/quorix.pc.in\" \"\${QUORIX_PC_FILE}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"\${QUORIX_PC_FILE}\")
" COMPONENT development)

# The tools find the library next to them wherever the prefix is.
file(RELATIVE_PATH QUORIX_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(quorix-cli PROPERTIES INSTALL_RPATH "\$ORIGIN/${QUORIX_BIN_TO_LIB}")
install(TARGETS quorix-cli quorix-demo-manager
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/tools/quorix/quorix.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorix COMPONENT tools)

# Manual pages are installed compressed, as man finds them and Debian keeps them; -n leaves the
# name and time out, so that the same page always gives the same bytes.
find_program(QUORIX_GZIP gzip REQUIRED)
file(GLOB QUORIX_MAN3 CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man3/*.3)
set(QUORIX_MAN1 ${PROJECT_SOURCE_DIR}/tools/quorix/quorix.1
  ${PROJECT_SOURCE_DIR}/tools/demo-manager/quorix-demo-manager.1)
set(qrx_pages)
foreach(page IN LISTS QUORIX_MAN1 QUORIX_MAN3)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\." "" section ${name})
  set(out ${PROJECT_BINARY_DIR}/man/man${section}/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/man${section}
    COMMAND ${QUORIX_GZIP} -9nc ${page} > ${out}
    DEPENDS ${page} VERBATIM)
  list(APPEND qrx_pages ${out})
  if(section STREQUAL 1)
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  else()
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  endif()
endforeach()
add_custom_target(qrx_man_pages ALL DEPENDS ${qrx_pages})

# The Python binding where the python3 of the prefix looks: Debian's own folder under /usr,
# lib/python3.X/dist-packages elsewhere (searched by Debian's python3 under /usr/local; for
# another prefix, PYTHONPATH names it). The choice is made when installing, for the prefix
# installed into (cmake --install --prefix, or the package's /usr).
# A build folder configured before this holds the old fixed default, which gives way once.
if(QUORIX_PYTHON_DIR STREQUAL "lib/python3/dist-packages" AND NOT QUORIX_PYTHON_DIR_CHOSEN)
  unset(QUORIX_PYTHON_DIR CACHE)
endif()
set(QUORIX_PYTHON_DIR_CHOSEN ON CACHE INTERNAL "")
set(QUORIX_PYTHON_DIR "" CACHE STRING
  "Folder, relative to the prefix, that the Python binding is installed into (empty: as above)")
find_package(Python3 COMPONENTS Interpreter QUIET)
if(QUORIX_PYTHON_DIR)
  set(qrx_python_dir ${QUORIX_PYTHON_DIR})
else()
  set(qrx_python_local lib/python3/dist-packages)
  if(Python3_FOUND)
    set(qrx_python_local lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages)
  endif()
  install(CODE "
    set(QUORIX_PYTHON_DIR ${qrx_python_local})
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(QUORIX_PYTHON_DIR lib/python3/dist-packages)
    endif()
  " COMPONENT python)
  set(qrx_python_dir "\${QUORIX_PYTHON_DIR}")
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/quorix DESTINATION ${qrx_python_dir}
  COMPONENT python PATTERN "__pycache__" EXCLUDE PATTERN "*.py[co]" EXCLUDE)
# An installed copy is away from the checkout whose CMakeLists.txt names the version, so it carries
# the version in a file of its own, as a package that pip builds does.
file(WRITE ${PROJECT_BINARY_DIR}/python/_version.py "version = \"${PROJECT_VERSION}\"\n")
install(FILES ${PROJECT_BINARY_DIR}/python/_version.py DESTINATION ${qrx_python_dir}/quorix
  COMPONENT python)

# The licence, for an install from the build; the packages carry it in their copyright files.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

# Installed as root into a folder the dynamic loader searches (/usr/local/lib/<multiarch>), the
# library is found by programs at once: the loader's cache is brought up to date, as a package's
# ldconfig trigger does.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?$\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE qrx_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    find_program(QRX_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
    if(qrx_uid STREQUAL \"0\" AND QRX_LDCONFIG)
      message(STATUS \"Running: ldconfig\")
      execute_process(COMMAND \${QRX_LDCONFIG})
    else()
      message(STATUS \"Run ldconfig as root so that programs find the library\")
    endif()
  endif()
" COMPONENT runtime)
