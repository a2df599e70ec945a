# The page bridge without a display, and the web-view window with real pages
# of a local page server under an Xvfb display of the test's own.
ui_test(browser_bridge_tests
  SOURCES browser_bridge_test.cpp
  LIBS vui
  LABELS ui)

ui_test(browser_view_tests SERIAL
  SOURCES browser_view_test.cpp
  LIBS vui vpeer_service vpeer_lab PkgConfig::UI_TEST_X11
  LABELS ui)
add_dependencies(browser_view_tests skin VestorilaRender)
