if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# Under the test display, with a real browser against loopback pages; the tray and taskbar
# tests start a session bus of their own.
brimvale_test(NAME ui_browser_host_test LABEL ui NO_SANITIZE TIMEOUT 120
  SOURCES browser_host_test.cc
  LIBS brimvale_ui_shell PkgConfig::WEBKIT PkgConfig::HTTPLIB)

brimvale_test(NAME ui_taskbar_test LABEL ui NO_SANITIZE TIMEOUT 60
  SOURCES taskbar_test.cc
  LIBS brimvale_ui_shell)

brimvale_test(NAME ui_tray_icon_test LABEL ui NO_SANITIZE TIMEOUT 60
  SOURCES tray_icon_test.cc
  LIBS brimvale_ui_shell)

brimvale_test(NAME ui_settings_dialog_test LABEL ui NO_SANITIZE TIMEOUT 120
  SOURCES settings_dialog_test.cc
  LIBS brimvale_ui_shell)
