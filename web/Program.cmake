# plonder-web: the HTTP service (GNU libmicrohttpd), its sign-in, its checks of every request, its
# connection to the daemon with the press queue, the state it shows and its JSON.
# The page and the timers are parts of their own (Page.cmake, Timers.cmake); without both there is
# no program to build.
if(NOT TARGET plonderweb_page OR NOT TARGET plonderweb_timers)
  message(STATUS "plonder-web: not built, the page or the timers are missing")
  return()
endif()
find_package(cxxopts REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)

# The service without its main, so that the fuzz target drives the same request handling.
add_library(plonderweb_core STATIC WebOptions.cpp AsciiLower.cpp ClientKey.cpp HttpServer.cpp Routes.cpp Auth.cpp
  RequestChecks.cpp BoardService.cpp StateFeed.cpp StateJson.cpp)
target_include_directories(plonderweb_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(plonderweb_core PUBLIC plonderweb_page plonderweb_timers plonderpress plondernotify
  plonderoptions plonder_board_settings nlohmann_json::nlohmann_json PkgConfig::MICROHTTPD
  PRIVATE plonder_version cxxopts::cxxopts plonder_warnings)

add_executable(plonder-web main.cpp)
target_link_libraries(plonder-web PRIVATE plonderweb_core plonderstopsignals plonder_warnings)
