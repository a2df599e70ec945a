# The main window's tray icon in a real system tray (trayer) on an Xvfb
# display the test starts; skipped where trayer is not installed.
ui_test(tray_host_tests
  SOURCES tray_host_test.cpp
  LIBS vui PkgConfig::UI_TEST_X11
  LABELS ui)
add_dependencies(tray_host_tests skin)
