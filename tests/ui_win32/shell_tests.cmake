# The shell's tests: the browser host, tray icon, taskbar, settings dialog and display modes.
# Those that open windows run on an X display of their own (scripts/with-display), with
# wine's windows on it.
function(brimvale_shell_test name)
  brimvale_test(NAME ${name} LABEL ui WINDOWS OWN_DISPLAY TIMEOUT 180 SOURCES ${name}.cc ${ARGN}
    LIBS brimvale_ui_win32_shell ws2_32 gdiplus)
endfunction()

brimvale_shell_test(shell_browser_host_test)
brimvale_shell_test(shell_taskbar_test)
brimvale_shell_test(shell_tray_icon_test)
brimvale_shell_test(shell_display_modes_test)
brimvale_shell_test(shell_settings_dialog_test)

# The hand-over from the browser's sink to a stub game (also run by the installed-launcher
# tests with BRIMVALE_HANDOVER_GAME_DIR set); the stub lies beside the test.
add_executable(shell_stub_game shell_stub_game.cc)
target_link_libraries(shell_stub_game PRIVATE brimvale_warnings)
brimvale_shell_test(shell_handover_test)
add_dependencies(shell_handover_test shell_stub_game)
# The launcher's own resources give the tray its icon.
target_link_libraries(shell_tray_icon_test PRIVATE brimvale_resources)
