# The acceleration road, the acceleration page's figures, the node choice and
# the mode panel: display-free with a fake engine and process finder.
ui_test(acc_road_tests
  SOURCES acc_road_test.cpp
  LIBS vui
  LABELS ui)
add_dependencies(acc_road_tests skin)

# The node choice window headless on the program's skin.
ui_test(node_choose_wnd_tests
  SOURCES node_choose_wnd_test.cpp
  LIBS vui
  LABELS ui)
add_dependencies(node_choose_wnd_tests skin)
