# The program's entry pieces, the splash with its start-up thread and the
# main window, headless with fake managers.
ui_test(main_wnd_tests
  SOURCES main_wnd_test.cpp start_wnd_test.cpp
  LIBS vui PkgConfig::UI_TEST_ZLIB
  LABELS ui)
add_dependencies(main_wnd_tests skin)

# The program itself under an Xvfb display the test starts, against the local
# HTTPS test service.
ui_test(client_run_tests COST 20
  SOURCES client_run_test.cpp
  LIBS vui vpeer_service PkgConfig::UI_TEST_X11 PkgConfig::UI_TEST_ZLIB
  LABELS ui)
add_dependencies(client_run_tests Vestorila skin)
