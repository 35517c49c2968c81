# VORN_SANITIZE=address,undefined (the test build) or thread (the concurrency tests).
if(VORN_SANITIZE)
  add_compile_options(-fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VORN_SANITIZE})
endif()
if(VORN_FUZZ AND VORN_SANITIZE MATCHES "undefined")
  # clang 14 cannot emit the function sanitizer's data for coroutine frames
  # built with fuzzer coverage ("Cannot represent a difference across sections").
  add_compile_options(-fno-sanitize=function)
endif()
