# The pages' HTML and the built-in assets, without a server.
find_package(nlohmann_json REQUIRED)
plonder_add_test(web_page_tests SOURCES PageTest.cpp LIBS plonderweb_page nlohmann_json::nlohmann_json)
target_compile_definitions(web_page_tests PRIVATE PLONDER_ICON_SVG="${PROJECT_SOURCE_DIR}/packaging/plonder.svg")
