# Makes (ACTION=make) or removes (ACTION=remove) the folder the tests' HOME, TMPDIR and
# XDG_RUNTIME_DIR point into for one run: see SANDBOX_ENV in CMakeLists.txt.
if(NOT SANDBOX)
  message(FATAL_ERROR "sandbox.cmake: SANDBOX is not set")
endif()
file(REMOVE_RECURSE ${SANDBOX})
if(ACTION STREQUAL "make")
  file(MAKE_DIRECTORY ${SANDBOX}/home ${SANDBOX}/tmp ${SANDBOX}/runtime)
  # The temp folder open to all as /tmp is (some tests drop to another user); the runtime
  # folder the user's alone, as XDG wants it.
  execute_process(COMMAND chmod 1777 ${SANDBOX}/tmp COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${SANDBOX}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
elseif(NOT ACTION STREQUAL "remove")
  message(FATAL_ERROR "sandbox.cmake: ACTION must be make or remove, not ${ACTION}")
endif()
