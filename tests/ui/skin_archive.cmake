# The skin archive reader: enciphered entries, a wrong password, a damaged
# directory.
ui_test(skin_archive_tests
  SOURCES skin_archive_test.cpp
  LIBS uikit
  LABELS ui)
