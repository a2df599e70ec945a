# The acceleration road, the acceleration page's figures, the node choice and
# the mode panel: display-free with a fake engine and process finder.
ui_test(acc_road_tests
  SOURCES acc_road_test.cpp
  LIBS vui
  LABELS ui)
add_dependencies(acc_road_tests skin)
