# The on-timers against their file, a clock of the test's own or the real one, and Off presses the
# test answers; the worst moments of a crash in forked children.
if(TARGET plonderweb_timers)
  plonder_add_test(web_timer_tests SOURCES TimerStoreTest.cpp TimerTest.cpp THREADED LIBS plonderweb_timers)
  target_compile_definitions(web_timer_tests PRIVATE TIMER_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()

