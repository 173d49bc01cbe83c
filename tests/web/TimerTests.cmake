# The on-timers against their file, a clock of the test's own or the real one, and Off presses the
# test answers; the worst moments of a crash in forked children.
if(TARGET plonderweb_timers)
  plonder_add_test(web_timer_tests SOURCES TimerStoreTest.cpp TimerTest.cpp THREADED LIBS plonderweb_timers)
  target_compile_definitions(web_timer_tests PRIVATE TIMER_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()

# The timers of the shipped plonder-web against a vexasim of the test's own (tests/web/WebFixture.h).
if(TARGET plonder-web AND TARGET vexasim AND TARGET plonder-switch)
  plonder_add_test(web_timer_program_tests SOURCES TimerProgramTest.cpp THREADED TIMEOUT 300
    LIBS plonderweb_timers plonderpress)
  target_compile_definitions(web_timer_program_tests PRIVATE
    WEB_PATH="$<TARGET_FILE:plonder-web>"
    SWITCH_PATH="$<TARGET_FILE:plonder-switch>"
    WEB_SCRATCH_DIRECTORY="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(web_timer_program_tests vexasim plonder-web plonder-switch)
endif()
