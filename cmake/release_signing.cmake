# A build meant for users must not fail open: an optimised build that trusts no release key
# would install whatever the download server sends. Every build type but Debug may end up in
# users' hands (Release, RelWithDebInfo, MinSizeRel, a distribution's None or an empty one,
# in any letter case), so each of them is refused unless VELMAR_ALLOW_UNSIGNED says the build
# is unsigned on purpose (such a build says "unsigned" in --version and its log). A build that
# trusts the demo key has a key and passes.
#
# Included by the project, or run alone for its test:
#   cmake -DBUILD_TYPE=Release -DTRUSTED_KEYS=... -DALLOW_UNSIGNED=OFF -P release_signing.cmake
function(velmar_check_release_signing build_type trusted_keys allow_unsigned)
  string(TOUPPER "${build_type}" type)
  if(type STREQUAL "DEBUG" OR trusted_keys OR allow_unsigned)
    return()
  endif()
  if(build_type STREQUAL "")
    set(what "A build without CMAKE_BUILD_TYPE")
  else()
    set(what "A ${build_type} build")
  endif()
  message(FATAL_ERROR
    "${what} needs VELMAR_RELEASE_PUBKEYS (the minisign public keys release manifests are "
    "signed with); only a Debug build may trust none. To build one that accepts unsigned "
    "manifests on purpose, configure with -DVELMAR_ALLOW_UNSIGNED=ON.")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velmar_check_release_signing("${BUILD_TYPE}" "${TRUSTED_KEYS}" "${ALLOW_UNSIGNED}")
endif()
