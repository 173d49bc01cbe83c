# Every library the fuzz targets link is instrumented for coverage and built with AddressSanitizer
# and UndefinedBehaviorSanitizer; only the targets themselves link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PLONDER_BUILD_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
endif()
if(NOT PLONDER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PLONDER_BUILD_FUZZ brings its own sanitizers; leave PLONDER_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
