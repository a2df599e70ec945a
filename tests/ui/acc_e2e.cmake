# One acceleration run of the main window in the network lab, driven by
# clicks through the X server (acc_lab_run.h): the end-to-end test, and the
# program scripts/client-lab runs for the main job.
add_library(vacc_lab_run STATIC acc_lab_run.cpp)
target_include_directories(vacc_lab_run PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vacc_lab_run PUBLIC vui uikit_gtk vaccel_lab PkgConfig::UI_TEST_X11)
target_compile_definitions(vacc_lab_run PRIVATE
  UI_SKIN_DIR="${PROJECT_SOURCE_DIR}/skin"
  UI_SKIN_ART_DIR="${CMAKE_BINARY_DIR}/vestorila/ui/skin_art")
add_dependencies(vacc_lab_run skin ove_trin wintun)

add_executable(acc_lab_run acc_lab_run_main.cpp)
target_link_libraries(acc_lab_run PRIVATE vacc_lab_run)

# Root only (skipped otherwise); its pictures go to test-artifacts/acc_e2e/.
ui_test(acc_e2e_tests SERIAL
  SOURCES acc_e2e_test.cpp
  LIBS vacc_lab_run
  LABELS ui lab)

# The acceleration page's start button on the main window, headless.
ui_test(acc_page_tests
  SOURCES acc_page_test.cpp
  LIBS vui
  LABELS ui)
add_dependencies(acc_page_tests skin)
