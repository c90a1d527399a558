# A build meant for users must not fail open: a Release build that trusts no release key would
# install whatever the download server sends. It is refused unless VELMAR_ALLOW_UNSIGNED says
# the build is unsigned on purpose (such a build says "unsigned" in --version and its log).
#
# Included by the project, or run alone for its test:
#   cmake -DBUILD_TYPE=Release -DTRUSTED_KEYS=... -DALLOW_UNSIGNED=OFF -P release_signing.cmake
function(velmar_check_release_signing build_type trusted_keys allow_unsigned)
  if(build_type STREQUAL "Release" AND NOT trusted_keys AND NOT allow_unsigned)
    message(FATAL_ERROR
      "A Release build needs VELMAR_RELEASE_PUBKEYS (the minisign public keys release manifests "
      "are signed with). To build one that accepts unsigned manifests on purpose, configure "
      "with -DVELMAR_ALLOW_UNSIGNED=ON.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velmar_check_release_signing("${BUILD_TYPE}" "${TRUSTED_KEYS}" "${ALLOW_UNSIGNED}")
endif()
