if(NOT TARGET vexasim OR NOT TARGET plonder-web OR NOT TARGET plonder-switch)
  return()
endif()

# The shipped plonder-web against a vexasim of the test's own, over real sockets; THREADED so that
# the ThreadSanitizer build runs the service's threads too.
plonder_add_test(web_program_tests SOURCES ApiTest.cpp SignInTest.cpp EventStreamTest.cpp TlsTest.cpp StopTest.cpp LimitsTest.cpp THREADED TIMEOUT 300
  LIBS plonderpress)
target_compile_definitions(web_program_tests PRIVATE
  WEB_PATH="$<TARGET_FILE:plonder-web>"
  SWITCH_PATH="$<TARGET_FILE:plonder-switch>"
  WEB_SCRATCH_DIRECTORY="${CMAKE_CURRENT_BINARY_DIR}"
  PROJECT_VERSION="${PROJECT_VERSION}")
add_dependencies(web_program_tests vexasim plonder-web plonder-switch)

# The sign-in's limits and sessions on a clock of the test's own.
plonder_add_test(web_auth_tests SOURCES AuthTest.cpp ${PROJECT_SOURCE_DIR}/web/Auth.cpp
  ${PROJECT_SOURCE_DIR}/web/ClientKey.cpp)

# The state feed's own bookkeeping of the record, with no service around it.
plonder_add_test(web_feed_tests SOURCES StateFeedTest.cpp LIBS plonderweb_core)
