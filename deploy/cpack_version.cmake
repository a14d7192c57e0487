# Read by cpack as it makes the package: the version the last build wrote
# (cmake/version.cmake), not the one known when configuring, so a commit made
# since is the package's version. A version given with cpack -D is kept.
if(CPACK_PACKAGE_VERSION STREQUAL CPACK_TALLYBOT_CONFIGURED_VERSION)
  include("${CPACK_TALLYBOT_VERSION_FILE}")
  set(CPACK_PACKAGE_VERSION "${TALLYBOT_VERSION}")
endif()
