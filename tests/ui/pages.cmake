# The home, games and tools pages on the program's skin, headless, with stub
# game cards and fake main-window actions.
ui_test(pages_tests
  SOURCES pages_test.cpp
  LIBS vui PkgConfig::UI_TEST_ZLIB
  LABELS ui)
add_dependencies(pages_tests skin Pellimar64)
