# vorn_warnings: the warning set every target of the tree links (PRIVATE, so that it
# never reaches code outside the tree). VORN_WERROR=ON (scripts/test.sh) makes them errors.
option(VORN_WERROR "Treat compiler warnings as errors" OFF)

add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(VORN_WERROR)
  target_compile_options(vorn_warnings INTERFACE -Werror)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 pairs asio's awaitable_frame operator delete with the global operator new
  # at each coroutine frame and reports a mismatch that is not there (GCC PR 109224).
  target_compile_options(vorn_warnings INTERFACE -Wno-mismatched-new-delete)
  if(VORN_SANITIZE)
    # Under the sanitizers' instrumentation GCC 12 loses track of moved-from
    # std::optional and std::function members (std::regex's NFA, optionals returned
    # from coroutines) and reports them "maybe uninitialized" (GCC PR 105562, PR 80635).
    # The plain builds keep the warning.
    target_compile_options(vorn_warnings INTERFACE -Wno-maybe-uninitialized)
  endif()
  if(VORN_SANITIZE MATCHES "thread")
    # asio's handler fences (atomic_thread_fence) are not modelled by TSan and g++ warns at
    # each; asio hands handlers over through its scheduler's mutex, which TSan does see.
    target_compile_options(vorn_warnings INTERFACE -Wno-tsan)
  endif()
endif()
