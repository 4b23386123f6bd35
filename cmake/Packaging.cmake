# Install rules and the two Debian packages (cpack -G DEB, see scripts/package):
#   brimvale-launcher  the launcher, its desktop entry, icons, AppStream data and man page
#   brimvale-server    publisher, patch server, engine command line, man pages, service unit
# The launcher lives in lib/brimvale-launcher/ beside a marker that makes it a system copy:
# started as /usr/bin/brimvale-launcher it sets up each player's own copy and runs that one.
include(GNUInstallDirs)

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_gen ${PROJECT_BINARY_DIR}/packaging)
set(BRIMVALE_LAUNCHER_LIBDIR lib/brimvale-launcher)

# Man pages and the changelog gzipped as Debian wants them: maximum compression, no name or time.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(brimvale_gzip_configured source output)
  configure_file(${source} ${_gen}/${output} @ONLY)
  add_custom_command(OUTPUT ${_gen}/${output}.gz
    COMMAND ${GZIP_PROGRAM} -9nkf ${_gen}/${output}
    DEPENDS ${source} ${_gen}/${output}
    COMMENT "Compressing ${output}")
  set_property(GLOBAL APPEND PROPERTY BRIMVALE_PACKAGING_FILES ${_gen}/${output}.gz)
endfunction()

foreach(page brimvale-publish.1 brimvale-patchd.1 brimvale-patch.1 brimvale-launcher.6)
  brimvale_gzip_configured(${_pkg}/man/${page} ${page})
endforeach()
brimvale_gzip_configured(${_pkg}/changelog changelog)
configure_file(${_pkg}/brimvale-launcher.metainfo.xml ${_gen}/com.brimvale.launcher.metainfo.xml @ONLY)
get_property(_packaging_files GLOBAL PROPERTY BRIMVALE_PACKAGING_FILES)
add_custom_target(brimvale_packaging_files ALL DEPENDS ${_packaging_files})

# brimvale-server
install(TARGETS brimvale-publish brimvale-patchd brimvale-patch
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${_gen}/brimvale-publish.1.gz ${_gen}/brimvale-patchd.1.gz ${_gen}/brimvale-patch.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES ${_pkg}/brimvale-patchd.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brimvale-server COMPONENT server)
install(FILES ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brimvale-server
  RENAME changelog.gz COMPONENT server)

# brimvale-launcher
if(BRIMVALE_UI)
  install(TARGETS BrimvaleLauncher RUNTIME DESTINATION ${BRIMVALE_LAUNCHER_LIBDIR} COMPONENT launcher)
  # The marker names the system configuration relative to the launcher's folder, so an install
  # unpacked below another root finds the configuration of that root.
  install(CODE [[
    set(_root "$ENV{DESTDIR}")
    set(_prefix "${CMAKE_INSTALL_PREFIX}")
    if(_prefix STREQUAL "/usr")
      set(_etc "/etc")
    else()
      set(_etc "${_prefix}/etc")
    endif()
    file(RELATIVE_PATH _config "${_prefix}/lib/brimvale-launcher" "${_etc}/brimvale/BrimvaleLauncher.config")
    file(WRITE "${_root}${_prefix}/lib/brimvale-launcher/brimvale-launcher.system" "${_config}\n")
    file(MAKE_DIRECTORY "${_root}${_prefix}/bin")
    file(CREATE_LINK ../lib/brimvale-launcher/BrimvaleLauncher "${_root}${_prefix}/bin/brimvale-launcher" SYMBOLIC)
    ]] COMPONENT launcher)
  install(FILES ${_pkg}/brimvale-launcher.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT launcher)
  install(FILES ${_gen}/com.brimvale.launcher.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT launcher)
  foreach(size 16 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/pictures/icon_${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      RENAME brimvale-launcher.png COMPONENT launcher)
  endforeach()
  install(FILES ${_gen}/brimvale-launcher.6.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6 COMPONENT launcher)
  install(FILES ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brimvale-launcher COMPONENT launcher)
  install(FILES ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brimvale-launcher
    RENAME changelog.gz COMPONENT launcher)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brimvale)
set(CPACK_PACKAGE_VENDOR Brimvale)
set(CPACK_PACKAGE_CONTACT "Brimvale <launcher@brimvale.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.brimvale.example/")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME brimvale-launcher)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME brimvale-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# The service's maintainer scripts: enable and start on installation, stop on removal, forget on purge.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${_pkg}/brimvale-server/postinst ${_pkg}/brimvale-server/prerm ${_pkg}/brimvale-server/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION "Brimvale game launcher
The program a Brimvale player starts before every game session: it updates
itself, brings the game files up to date from the maker's patch servers, shows
the platform's login page and starts the game. Installed for the system, it
sets up a copy of its own in each player's data folder on first start.")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Brimvale publisher and patch server
The maker's side of the Brimvale launcher: brimvale-publish turns a game tree
into a patch repository, brimvale-patchd serves it to launchers over the patch
protocol (with a hardened systemd service), and brimvale-patch installs or
updates a game directory from the command line.")
set(CPACK_COMPONENTS_ALL server)
if(BRIMVALE_UI)
  list(APPEND CPACK_COMPONENTS_ALL launcher)
endif()
include(CPack)
