# The program's entry pieces, the splash with its start-up thread and the
# main window, headless with fake managers.
ui_test(main_wnd_tests
  SOURCES main_wnd_test.cpp start_wnd_test.cpp
  LIBS vui
  LABELS ui)
add_dependencies(main_wnd_tests skin)
