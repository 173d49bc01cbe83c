# PLONDER_SANITIZE=address builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# PLONDER_SANITIZE=thread with ThreadSanitizer. Both stop at the first report.
if(PLONDER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(PLONDER_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PLONDER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PLONDER_SANITIZE must be empty, 'address' or 'thread', not '${PLONDER_SANITIZE}'")
endif()
