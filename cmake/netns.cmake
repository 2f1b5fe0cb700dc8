# Black-box tests that bind fixed ports run each in a network namespace of its own
# (tests/lib/in-netns), so that they may run in parallel. Where no namespace can be made (not
# root), they run without one, one at a time:
#   add_test(NAME t COMMAND ${PELLIX_NETNS} prog ...)
#   set_tests_properties(t PROPERTIES RUN_SERIAL ${PELLIX_NETNS_SERIAL} ...)
get_property(_pellix_netns_checked GLOBAL PROPERTY PELLIX_NETNS_CHECKED SET)
if(NOT _pellix_netns_checked)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tests/lib/in-netns true
                  RESULT_VARIABLE _pellix_netns_rc OUTPUT_QUIET ERROR_QUIET)
  if(_pellix_netns_rc EQUAL 0)
    set_property(GLOBAL PROPERTY PELLIX_NETNS_CHECKED TRUE)
  else()
    set_property(GLOBAL PROPERTY PELLIX_NETNS_CHECKED FALSE)
    message(WARNING "No network namespace can be made here (unshare --net needs root): the "
                    "black-box tests on fixed ports run without one, one at a time.")
  endif()
endif()
get_property(_pellix_netns_ok GLOBAL PROPERTY PELLIX_NETNS_CHECKED)
if(_pellix_netns_ok)
  set(PELLIX_NETNS ${PROJECT_SOURCE_DIR}/tests/lib/in-netns)
  set(PELLIX_NETNS_SERIAL FALSE)
else()
  set(PELLIX_NETNS "")
  set(PELLIX_NETNS_SERIAL TRUE)
endif()
