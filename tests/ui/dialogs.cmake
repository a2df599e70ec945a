# The account, user-info, order, feedback, first-close, settings, start-path
# and notice windows: headless over fakes, and one smoke run each under Xvfb.
ui_test(dialog_tests
  SOURCES dialogs_test.cpp
  LIBS vui
  LABELS ui)
add_dependencies(dialog_tests skin)

ui_test(dialog_gtk_tests
  SOURCES dialogs_gtk_test.cpp
  LIBS vui uikit_gtk PkgConfig::UI_TEST_X11
  LABELS ui)
add_dependencies(dialog_gtk_tests skin)

# The same windows against the local HTTPS service through the real service
# client.
ui_test(dialog_service_tests
  SOURCES dialogs_service_test.cpp ${PROJECT_SOURCE_DIR}/tests/svc/svc_test_support.cpp
  LIBS vui vpeer_service
  LABELS ui)
add_dependencies(dialog_service_tests skin)
