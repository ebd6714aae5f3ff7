# Installation and the Debian package. `cmake --install` puts the agent in bin/, its feature modules in
# lib/tarvik-agent/ (tarvik_module installs each; base/module.h looks there), its systemd user unit in
# lib/systemd/user/ and, when the tree builds the companion GNOME Shell extension, the extension's zip in
# share/tarvik-agent/. `cpack -G DEB` in a Release build turns the same files into a .deb for /usr
# (tools/deb.sh builds one, tools/deb_test.sh tries it in a clean Debian root). Included last by the top
# CMakeLists.txt, so that every target it installs exists by then.
include(GNUInstallDirs)

# Everything the install step takes from the build, for builds that make nothing else (tools/deb.sh).
add_custom_target(tarvik-dist)
get_property(dist_modules GLOBAL PROPERTY TARVIK_MODULES)
add_dependencies(tarvik-dist tarvik-agent ${dist_modules})

install(TARGETS tarvik-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the binary by its absolute path, and the prefix is only settled at install time
# (`cmake --install --prefix`, CPack's /usr), so the unit is written by the install step itself.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(exec_dir "${CMAKE_INSTALL_BINDIR}")
else()
  set(exec_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
install(CODE "
  set(TARVIK_EXEC \"${exec_dir}/tarvik-agent\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/tarvik-agent.service.in\"
                 \"${PROJECT_BINARY_DIR}/tarvik-agent.service\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/tarvik-agent.service DESTINATION lib/systemd/user)

# The companion GNOME Shell extension: whatever zip its target leaves in <build>/extension/ (as made by
# `gnome-extensions pack`). The target must have been built before installing.
if(TARGET tarvik-extension)
  add_dependencies(tarvik-dist tarvik-extension)
  set(ext_dest "${CMAKE_INSTALL_DATADIR}/tarvik-agent")
  install(CODE "
    file(GLOB zips \"${PROJECT_BINARY_DIR}/extension/*.zip\")
    if(NOT zips)
      message(FATAL_ERROR
              \"no extension zip in ${PROJECT_BINARY_DIR}/extension: build tarvik-extension first\")
    endif()
    file(INSTALL \${zips} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${ext_dest}\")
  ")
endif()

# The .deb, laid out for /usr. With CPACK_SET_DESTDIR the install step runs with CMAKE_INSTALL_PREFIX at
# CPACK_INSTALL_PREFIX and stages through DESTDIR, so the unit written above names /usr/bin/tarvik-agent
# rather than the staging directory.
set(CPACK_PACKAGE_NAME tarvik-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live machine metrics and desktop control for paired phones")
set(TARVIK_DEB_MAINTAINER "tarvik-agent developers <maintainers@tarvik.invalid>"
    CACHE STRING "Maintainer field of the .deb")
set(CPACK_PACKAGE_CONTACT "${TARVIK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The libraries come from the binary (dpkg-shlibdeps, from dpkg-dev); the buses are what the desktop
# features talk to. gsettings finds the icon theme, and the outside HTTPS services are checked against
# the system's certificate store.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libglib2.0-bin, ca-certificates")
# The long description; CPack puts the summary above it and indents it as a control field.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tarvik-agent samples the machine (CPU, memory, disks,
network, GPUs, battery, a local Mihomo proxy) and streams it over HTTPS to
phones paired with the Tarvik app; enrolled phones can also drive the
desktop. It also serves the samples to Prometheus at /metrics.

It runs as a systemd user service, enabled per user with
`systemctl --user enable --now tarvik-agent`; installing the package starts
nothing.")
# No maintainer scripts: the package starts, enables and reloads nothing. Each user opts in.
include(CPack)
