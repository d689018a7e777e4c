# add_screen_test(NAME name SIZE WxH MANAGER none|openbox SERVER n COMMAND command... [ENVIRONMENT var=value...])
#
# A test run in an X server of its own, of the given screen size, either without a window manager
# or beside openbox (started first and waited for, since a window mapped while openbox starts is
# never framed). -noreset: a test's first questions to the server may close its only connection,
# and a server that resets then refuses the next connection for a moment. With a window manager,
# the test finds its name in the environment variable named by MANAGER_VARIABLE.
function(add_screen_test)
  cmake_parse_arguments(screen "" "NAME;SIZE;MANAGER;SERVER;MANAGER_VARIABLE" "COMMAND;ENVIRONMENT" ${ARGN})
  set(server_options -a -n ${screen_SERVER} -s "-screen 0 ${screen_SIZE}x24 -nolisten tcp -noreset")
  set(environment ${screen_ENVIRONMENT})
  if(screen_MANAGER STREQUAL "none")
    add_test(NAME ${screen_NAME} COMMAND ${XVFB_RUN} ${server_options} ${screen_COMMAND})
  else()
    list(APPEND environment ${screen_MANAGER_VARIABLE}=${screen_MANAGER})
    add_test(NAME ${screen_NAME} COMMAND ${XVFB_RUN} ${server_options}
             /bin/sh ${PROJECT_SOURCE_DIR}/tests/support/beside_openbox.sh ${OPENBOX} ${screen_COMMAND})
  endif()
  set_tests_properties(${screen_NAME} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 120)
endfunction()
