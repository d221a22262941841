# SPDX-License-Identifier: MIT
# Run by CPack after the packages are built, for what CPack cannot write itself: in the runtime
# package, the postinst and postrm that only call ldconfig give way to the ldconfig trigger, which
# dpkg runs once per session; and each package gets the Multi-Arch field named for it in
# CPACK_QUORIX_MULTIARCH_<package>.
find_program(QRX_DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  string(REGEX REPLACE "_.*" "" package "${name}")
  set(multiarch "${CPACK_QUORIX_MULTIARCH_${package}}")
  set(runtime OFF)
  if(package STREQUAL CPACK_DEBIAN_RUNTIME_PACKAGE_NAME)
    set(runtime ON)
  endif()
  if(NOT runtime AND NOT multiarch)
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${QRX_DPKG_DEB} -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(runtime)
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    file(CHMOD "${tree}/DEBIAN/triggers" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  if(multiarch)
    file(READ "${tree}/DEBIAN/control" control)
    string(STRIP "${control}" control)
    file(WRITE "${tree}/DEBIAN/control" "${control}\nMulti-Arch: ${multiarch}\n")
  endif()
  execute_process(COMMAND ${QRX_DPKG_DEB} --root-owner-group -Zgzip -b "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
