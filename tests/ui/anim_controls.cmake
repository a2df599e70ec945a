# The animation window and the animated controls, headless on a manual clock.
ui_test(anim_tests
  SOURCES anim_controls_test.cpp
  LIBS vui
  LABELS ui)
