# The main window's tray icon as a StatusNotifierItem, registered with a
# watcher of the test's own on a session bus of its own (dbus-daemon), on an
# Xvfb display the test starts.
ui_test(tray_sni_tests
  SOURCES tray_sni_test.cpp
  LIBS vui PkgConfig::UI_TEST_X11
  LABELS ui)
add_dependencies(tray_sni_tests skin)

# The ContextMenu case again with GTK's scale 2 (GDK_SCALE), in a program of
# its own (the scale is read when GTK starts).
ui_test(tray_sni_scaled_tests
  SOURCES tray_sni_test.cpp
  LIBS vui PkgConfig::UI_TEST_X11
  LABELS ui)
add_dependencies(tray_sni_scaled_tests skin)
target_compile_definitions(tray_sni_scaled_tests PRIVATE TRAY_SNI_SCALED_ONLY)

# Under sway headless with its XWayland, in a program of its own (a GTK
# process opens one display): the ContextMenu's menu closes on a click
# elsewhere and on Escape, given with sway's own virtual pointer and
# keyboard. Skipped where sway is not installed.
ui_test(tray_sni_sway_tests
  SOURCES tray_sni_test.cpp
  LIBS vui PkgConfig::UI_TEST_X11 PkgConfig::UI_TEST_WAYLAND
  SERIAL
  LABELS ui)
add_dependencies(tray_sni_sway_tests skin)
target_compile_definitions(tray_sni_sway_tests PRIVATE TRAY_SNI_SWAY_ONLY)
