# Installation and packages.
#
# Linux: `cmake --install` (scripts/install.sh wraps it) puts the program in
# <prefix>/bin, its manual in <prefix>/share/man/man1, the README and the
# sample configurations in <prefix>/share/doc/brenskal-tunnel, the systemd
# unit template in /lib/systemd/system with its program path set to the
# installed one, and makes /etc/brenskal-tunnel (0700). `cpack -G DEB` makes
# the same with the prefix /usr as a Debian package.
#
# Windows: `cpack -G ZIP` makes a zip of the program, the README and the
# sample configurations. wintun.dll is never part of it: the user takes it
# from its own distribution.

if(NOT TARGET brenskal-tunnel)
  return()
endif()

# Installing or packaging builds the program alone, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(BT_DIST ${PROJECT_SOURCE_DIR}/dist)
set(BT_DOC_FILES ${PROJECT_SOURCE_DIR}/README.md ${BT_DIST}/sample.conf ${BT_DIST}/pair-server.conf
    ${BT_DIST}/pair-client.conf)

set(CPACK_PACKAGE_NAME brenskal-tunnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "brenskal-tunnel")
set(CPACK_PACKAGE_CONTACT "brenskal-tunnel developers <brenskal-tunnel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN tunnel speaking the WireGuard protocol with an obfuscation layer")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 1)

if(WIN32)
  install(TARGETS brenskal-tunnel RUNTIME DESTINATION .)
  install(FILES ${BT_DOC_FILES} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME brenskal-tunnel-${PROJECT_VERSION}-windows-x64)
else()
  install(TARGETS brenskal-tunnel RUNTIME DESTINATION bin)

  # The manual, compressed as Debian's tools expect (-n: no name or time in
  # the header, so the same page gives the same bytes).
  set(man_gz ${CMAKE_BINARY_DIR}/dist/brenskal-tunnel.1.gz)
  add_custom_command(OUTPUT ${man_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/dist
    COMMAND gzip -9 -n -c ${BT_DIST}/brenskal-tunnel.1 > ${man_gz}
    DEPENDS ${BT_DIST}/brenskal-tunnel.1
    VERBATIM)
  add_custom_target(bt_manual ALL DEPENDS ${man_gz})
  add_dependencies(brenskal-tunnel bt_manual)
  install(FILES ${man_gz} DESTINATION share/man/man1)
  install(FILES ${BT_DOC_FILES} DESTINATION share/doc/brenskal-tunnel)

  # The configuration folder: only root reads the keys in it.
  set(etc_dir ${CMAKE_BINARY_DIR}/dist/etc/brenskal-tunnel)
  file(MAKE_DIRECTORY ${etc_dir})
  install(DIRECTORY ${etc_dir} DESTINATION /etc
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

  # The unit template runs the program where this installation puts it.
  set(unit ${BT_DIST}/linux/brenskal-tunnel@.service)
  if(EXISTS ${unit})
    install(CODE "set(BT_UNIT_SRC \"${unit}\")
set(BT_UNIT_TMP \"${CMAKE_BINARY_DIR}/dist/unit\")
set(BT_UNIT_DIR /lib/systemd/system)
set(BT_UNIT_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/bin/brenskal-tunnel\")
include(\"${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake\")")
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  # libc, libstdc++ and libcrypto (libssl3) from the linked libraries;
  # iproute2 for `ip`, which sets the adapter's addresses and routes.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd-resolved | resolvconf")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${BT_DIST}/debian/postinst ${BT_DIST}/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
