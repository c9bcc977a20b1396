# The tests run on X displays of their own (tests/main/private_displays.h):
# namespaces in which nothing outside answers on ":0" or ":99", and no
# other test meets their servers. GoogleTest programs enter them in their
# main; other test commands go through with_private_displays:
#
#   add_test(NAME x COMMAND ${KAVRIX_WITH_PRIVATE_DISPLAYS} python3 ...)
#   kavrix_display_tests(x)
#
# Where this machine allows no such namespaces (no root, no user
# namespaces), the tests that use displays run one at a time under one lock
# instead, and configuring says so.
set(KAVRIX_WITH_PRIVATE_DISPLAYS $<TARGET_FILE:with_private_displays>)

if(NOT DEFINED CACHE{KAVRIX_PRIVATE_DISPLAYS})
  set(namespaces OFF)
  find_program(KAVRIX_UNSHARE unshare)
  if(KAVRIX_UNSHARE)
    foreach(user_flags "" "--user;--map-current-user")
      execute_process(
        COMMAND ${KAVRIX_UNSHARE} ${user_flags} --net --mount --pid --fork --mount-proc true
        RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        set(namespaces ON)
        break()
      endif()
    endforeach()
  endif()
  if(NOT namespaces)
    message(STATUS "Tests: no network, mount and PID namespaces can be made here; the tests "
                   "that use X displays run one at a time, and need nothing to answer on :0 "
                   "or :99")
  endif()
  set(KAVRIX_PRIVATE_DISPLAYS ${namespaces} CACHE INTERNAL
      "Whether the tests can have X displays of their own")
endif()

if(KAVRIX_PRIVATE_DISPLAYS)
  set(KAVRIX_DISPLAY_TEST_PROPERTIES "")
else()
  set(KAVRIX_DISPLAY_TEST_PROPERTIES RESOURCE_LOCK x_displays)
endif()

function(kavrix_display_tests)
  if(NOT KAVRIX_PRIVATE_DISPLAYS)
    set_tests_properties(${ARGN} PROPERTIES ${KAVRIX_DISPLAY_TEST_PROPERTIES})
  endif()
endfunction()
