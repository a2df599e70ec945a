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
