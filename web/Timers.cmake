# The on-timers: their file in the service's state directory, their thread and the Off each
# presses through the press code. The board's record comes from the press code.
add_library(plonderweb_timers STATIC ${CMAKE_CURRENT_LIST_DIR}/Timers.cpp ${CMAKE_CURRENT_LIST_DIR}/TimerStore.cpp)
target_include_directories(plonderweb_timers PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(plonderweb_timers PUBLIC plonderpress Threads::Threads PRIVATE plonder_warnings)
