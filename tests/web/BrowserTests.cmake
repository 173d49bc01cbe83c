# The shipped plonder-web in a real browser, the attacks it must refuse, each against a vexasim of
# the test's own (tests/browser/).
if(NOT TARGET plonder-web OR NOT TARGET vexasim OR NOT TARGET plonder-switch)
  return()
endif()

set(PLONDER_BROWSER_DIR ${PROJECT_SOURCE_DIR}/tests/browser)

# The attacks, over raw sockets so that every header is exactly the attacker's. THREADED: the
# ThreadSanitizer build runs the service's threads under them too.
plonder_add_test(web_attack_tests SOURCES ${PLONDER_BROWSER_DIR}/AttackTest.cpp
  THREADED TIMEOUT 300)
target_compile_definitions(web_attack_tests PRIVATE WEB_PATH="$<TARGET_FILE:plonder-web>"
  WEB_SCRATCH_DIRECTORY="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(web_attack_tests plonder-web vexasim)

# Debian's Chromium through selenium, run by Debian's own /usr/bin/python3 (the first python3 on the
# PATH may be another, without Debian's selenium), one Chromium session or two a test. In the
# sanitizer builds the attacks above run the service under the sanitizers; the browser's checks
# are of the page, and run once, in the normal build.
if(PLONDER_SANITIZE)
  return()
endif()
add_executable(web_browser_launcher ${PLONDER_BROWSER_DIR}/BrowserLauncher.cpp)
target_include_directories(web_browser_launcher PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(web_browser_launcher PRIVATE GTest::gtest testnamespace plonder_warnings)
add_dependencies(web_browser_launcher plonder-web vexasim plonder-switch)

# axe-core as scripts/test installs it (scripts/lib/common.sh: PLONDER_NPM_DIR).
set(PLONDER_NPM_DIR ${PROJECT_SOURCE_DIR}/build/npm CACHE PATH "Where scripts/test installs the npm packages")
set(browser_scratch ${CMAKE_CURRENT_BINARY_DIR}/browser)
file(MAKE_DIRECTORY ${browser_scratch})
set(browser_environment PLONDER_WEB=$<TARGET_FILE:plonder-web> PLONDER_VEXASIM=$<TARGET_FILE:vexasim>
  PLONDER_SWITCH=$<TARGET_FILE:plonder-switch> PLONDER_AXE_JS=${PLONDER_NPM_DIR}/node_modules/axe-core/axe.min.js
  PLONDER_SCRATCH=${browser_scratch} PYTHONDONTWRITEBYTECODE=1)
foreach(case Live NoScript Phone OtherOrigin)
  add_test(NAME web.browser.${case}
    COMMAND web_browser_launcher /usr/bin/python3 ${PLONDER_BROWSER_DIR}/browser_tests.py ${case})
  set_tests_properties(web.browser.${case} PROPERTIES LABELS "browser" SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "${browser_environment}")
endforeach()

# The README's phone-sized picture of the page, taken by the Phone case into the build directory;
# nothing runs this target by default.
add_custom_target(refresh-web-screenshot
  COMMAND ${CMAKE_COMMAND} -E rm -f ${browser_scratch}/screenshot-web.png
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${PROJECT_BINARY_DIR} -R "^web\\.browser\\.Phone$" --output-on-failure
  COMMAND ${CMAKE_COMMAND} -E copy ${browser_scratch}/screenshot-web.png ${PROJECT_SOURCE_DIR}/docs/
  DEPENDS web_browser_launcher plonder-web vexasim plonder-switch
  COMMENT "Taking the page's phone-sized picture afresh into docs/"
  VERBATIM)

# A press in the window shows on the page: the window's fixture (tests/support/PlonderSession.h)
# starts Plonder on its X server, and the browser test's Window case clicks it.
if(TARGET Plonder)
  plonder_add_test(web_window_tests SOURCES ${PLONDER_BROWSER_DIR}/WindowTest.cpp TIMEOUT 300)
  target_compile_definitions(web_window_tests PRIVATE BROWSER_TESTS="${PLONDER_BROWSER_DIR}/browser_tests.py"
    WEB_PATH="$<TARGET_FILE:plonder-web>" SWITCH_PATH="$<TARGET_FILE:plonder-switch>"
    AXE_JS="${PLONDER_NPM_DIR}/node_modules/axe-core/axe.min.js" WEB_SCRATCH_DIRECTORY="${browser_scratch}")
  add_dependencies(web_window_tests Plonder plonder-web vexasim plonder-switch)
endif()
