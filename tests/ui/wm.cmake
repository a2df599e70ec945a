# The windows under real window managers: openbox and xfwm4 on an Xvfb of the
# test's own, sway headless with XWayland (as the user nobody when run as
# root). One process per manager (a GTK process opens one display); each is
# skipped with its reason where the manager cannot be had (its cases say so
# first, kNoManager in wm_test.cpp; a case skipped for what one manager does
# leaves the entry's result standing). Serial: the
# cases measure focus and placement over seconds.
add_executable(wm_tests wm_test.cpp ${PROJECT_SOURCE_DIR}/tests/svc/svc_test_support.cpp
  $<TARGET_OBJECTS:vtest_preload_guard> $<TARGET_OBJECTS:vtest_home>)
target_include_directories(wm_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(wm_tests PRIVATE vui uikit_gtk vpeer_lab PkgConfig::UI_TEST_X11
  PkgConfig::UI_TEST_WAYLAND
  GTest::gtest GTest::gtest_main)
target_compile_definitions(wm_tests PRIVATE
  UI_SKIN_DIR="${PROJECT_SOURCE_DIR}/skin"
  UI_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  UI_SKIN_ART_DIR="${CMAKE_BINARY_DIR}/vestorila/ui/skin_art")
add_dependencies(wm_tests skin)
add_dependencies(test_programs wm_tests)
foreach(wm openbox xfwm4 sway)
  add_test(NAME wm_${wm} COMMAND wm_tests)
  set_tests_properties(wm_${wm} PROPERTIES RUN_SERIAL TRUE LABELS ui TIMEOUT 600
    SKIP_REGULAR_EXPRESSION "the window manager under test cannot be had here: "
    ENVIRONMENT "VESTORILA_TEST_WM=${wm};${UI_TEST_ENV}")
endforeach()
