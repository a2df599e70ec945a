# The main window on an Xvfb display the test starts: its tray icon in a
# real system tray (trayer; those cases are skipped where trayer is not
# installed), and the web-view window it closes for the sign-in.
ui_test(tray_host_tests
  SOURCES tray_host_test.cpp
  LIBS vui PkgConfig::UI_TEST_X11
  LABELS ui)
add_dependencies(tray_host_tests skin)

# The tray host ending under a hidden window, in a program of its own (see
# the test file).
ui_test(tray_host_gone_tests
  SOURCES tray_host_test.cpp
  LIBS vui PkgConfig::UI_TEST_X11
  LABELS ui)
add_dependencies(tray_host_gone_tests skin)
target_compile_definitions(tray_host_gone_tests PRIVATE TRAY_HOST_GONE_ONLY)
