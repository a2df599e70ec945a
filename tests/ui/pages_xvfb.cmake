# The main window's pages on an Xvfb display of the test's own: the real
# start-up steps over a catalogue of the test's, the installed-game watchers
# over the test's HOME and XDG folders, input through the X server, and
# pictures of the pages at 96 and 144 DPI in the build tree.
ui_test(pages_xvfb_tests
  SOURCES pages_xvfb_test.cpp
  LIBS vui uikit_gtk PkgConfig::UI_TEST_X11
  LABELS ui)
add_dependencies(pages_xvfb_tests skin)
