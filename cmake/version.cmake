# The build's version: the project's version and the commit it is built from,
# as the package, the image, --version and the metrics give it. Run at
# configure time (include) and again at every build (cmake -P), so a new commit
# or a dirty tree shows without configuring again; each file is rewritten only
# when its content changes, so an unchanged version rebuilds nothing.
#
# In: TALLYBOT_SOURCE_DIR, TALLYBOT_BASE_VERSION (x.y.z), TALLYBOT_VERSION_DIR
# (where version.txt, version.cmake and the package's changelog.gz go),
# TALLYBOT_VERSION_HEADER_IN/_OUT, TALLYBOT_MAINTAINER (the changelog's signature).
#
# Forms, for commit 5 (counted from the first; there are no tags) with hash H:
#   dpkg and --version:  0.1.0+git5.gH        (.dirty appended for a changed tree)
#   OCI image tag:       0.1.0-git5.gH        (a tag allows no "+")
# Without git (an unpacked tarball) both are the project's version alone, which
# dpkg sorts below every build from a commit of that version.
cmake_minimum_required(VERSION 3.25)

set(_version "${TALLYBOT_BASE_VERSION}")
set(_commit "")
set(_dirty "")
find_program(_git git)
if(_git)
  # Only a repository whose top is this source tree: a tarball unpacked inside
  # some other checkout must not take that checkout's commits.
  execute_process(COMMAND "${_git}" -C "${TALLYBOT_SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE _top RESULT_VARIABLE _rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc EQUAL 0)
    file(REAL_PATH "${_top}" _top)
    file(REAL_PATH "${TALLYBOT_SOURCE_DIR}" _src)
    if(_top STREQUAL _src)
      execute_process(COMMAND "${_git}" -C "${_src}" rev-list --count HEAD
                      OUTPUT_VARIABLE _count RESULT_VARIABLE _rc1 ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      # --exclude=*: the hash alone, whatever tags may come.
      execute_process(COMMAND "${_git}" -C "${_src}" describe --always --dirty --abbrev=12 --exclude=*
                      OUTPUT_VARIABLE _describe RESULT_VARIABLE _rc2 ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      execute_process(COMMAND "${_git}" -C "${_src}" log -1 --format=%ct
                      OUTPUT_VARIABLE _epoch RESULT_VARIABLE _rc3 ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(_rc1 EQUAL 0 AND _rc2 EQUAL 0 AND _rc3 EQUAL 0 AND _describe MATCHES "^([0-9a-f]+)(-dirty)?$")
        set(_commit "${CMAKE_MATCH_1}")
        set(_version "${TALLYBOT_BASE_VERSION}+git${_count}.g${_commit}")
        if(CMAKE_MATCH_2)
          set(_version "${_version}.dirty")
          set(_dirty " with local changes")
        endif()
        set(_date_epoch "${_epoch}")
      endif()
    endif()
  endif()
endif()

# The date of the commit (else of the tree's CMakeLists.txt), for the changelog
# and the man page: the same source gives the same files.
if(DEFINED _date_epoch)
  set(ENV{SOURCE_DATE_EPOCH} "${_date_epoch}")
  string(TIMESTAMP _date_rfc "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP _date_day "%Y-%m-%d" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  file(TIMESTAMP "${TALLYBOT_SOURCE_DIR}/CMakeLists.txt" _date_rfc "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(TIMESTAMP "${TALLYBOT_SOURCE_DIR}/CMakeLists.txt" _date_day "%Y-%m-%d" UTC)
endif()

string(REPLACE "+" "-" _image_tag "${_version}")

set(TALLYBOT_VERSION "${_version}")
set(TALLYBOT_IMAGE_TAG "${_image_tag}")
set(TALLYBOT_COMMIT "${_commit}")
set(TALLYBOT_VERSION_DATE "${_date_rfc}")
set(TALLYBOT_VERSION_DAY "${_date_day}")

set(_text "${_version}\n")
set(_cmake "set(TALLYBOT_VERSION \"${_version}\")
set(TALLYBOT_IMAGE_TAG \"${_image_tag}\")
set(TALLYBOT_COMMIT \"${_commit}\")
set(TALLYBOT_VERSION_DATE \"${_date_rfc}\")
set(TALLYBOT_VERSION_DAY \"${_date_day}\")
")
file(CONFIGURE OUTPUT "${TALLYBOT_VERSION_DIR}/version.txt" CONTENT "${_text}" @ONLY)
file(CONFIGURE OUTPUT "${TALLYBOT_VERSION_DIR}/version.cmake" CONTENT "${_cmake}" @ONLY)
configure_file("${TALLYBOT_VERSION_HEADER_IN}" "${TALLYBOT_VERSION_HEADER_OUT}" @ONLY)

# The package's changelog (Debian's format; a native package's is changelog.gz):
# one entry for this build, dated as its commit.
if(_commit)
  set(_change "Built from commit ${_commit}${_dirty}.")
else()
  set(_change "Built from a source tree without git history.")
endif()
set(_changelog "tallybot (${_version}) unstable; urgency=medium

  * ${_change}

 -- ${TALLYBOT_MAINTAINER}  ${_date_rfc}
")
set(_old "")
if(EXISTS "${TALLYBOT_VERSION_DIR}/changelog")
  file(READ "${TALLYBOT_VERSION_DIR}/changelog" _old)
endif()
if(NOT _old STREQUAL _changelog OR NOT EXISTS "${TALLYBOT_VERSION_DIR}/changelog.gz")
  file(WRITE "${TALLYBOT_VERSION_DIR}/changelog" "${_changelog}")
  # -n: no name or time stamp in the gzip header, so the same entry gives the same file.
  execute_process(COMMAND gzip -9nc "${TALLYBOT_VERSION_DIR}/changelog"
                  OUTPUT_FILE "${TALLYBOT_VERSION_DIR}/changelog.gz" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip of the changelog failed: ${_rc}")
  endif()
endif()
