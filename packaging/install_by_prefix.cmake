# The install rules that depend on the prefix given at install time
# (`cmake --install --prefix`, CPack's /usr) rather than the one the tree was
# configured for. packaging/CMakeLists.txt includes this file from
# install(CODE) with these set:
#   kavrix_step        pkgconfig, python, man_page or ldconfig
#   kavrix_build_dir   packaging's folder in the build tree
#   kavrix_libdir      the library folder, relative to the prefix
#   kavrix_python_dir  KAVRIX_INSTALL_PYTHONDIR ("" to go by the prefix)
#   kavrix_python_version  3.X of /usr/bin/python3 ("" when unknown)
#   kavrix_source_dir  the source tree
#   kavrix_gzip        gzip

set(_prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" _prefix "${_prefix}")

if(kavrix_step STREQUAL "pkgconfig")
  # /usr and /usr/local are written as they are, so that pkg-config prints
  # plain folders (and drops /usr/include and the system library folder);
  # any other prefix is worked out from the file's own place, so that the
  # tree can be moved.
  if(_prefix STREQUAL "/usr")
    set(_pc kavrix-usr.pc)
  elseif(_prefix STREQUAL "/usr/local")
    set(_pc kavrix-usr-local.pc)
  else()
    set(_pc kavrix-relocatable.pc)
  endif()
  file(INSTALL DESTINATION "${_prefix}/${kavrix_libdir}/pkgconfig" TYPE FILE
       RENAME kavrix.pc FILES "${kavrix_build_dir}/${_pc}")

elseif(kavrix_step STREQUAL "python")
  # Where Debian's python3 reads modules: lib/python3/dist-packages under
  # /usr, lib/python3.X/dist-packages under /usr/local (and elsewhere).
  if(kavrix_python_dir)
    set(_dir "${kavrix_python_dir}")
  elseif(_prefix STREQUAL "/usr" OR NOT kavrix_python_version)
    set(_dir lib/python3/dist-packages)
  else()
    set(_dir lib/python${kavrix_python_version}/dist-packages)
  endif()
  if(NOT IS_ABSOLUTE "${_dir}")
    set(_dir "${_prefix}/${_dir}")
  endif()
  file(INSTALL DESTINATION "${_dir}" TYPE FILE
       FILES "${kavrix_source_dir}/bindings/python/kavrix.py")

elseif(kavrix_step STREQUAL "man_page")
  # The default build makes the page; a build of single targets may not have.
  set(_page "${kavrix_build_dir}/kavrix.1.gz")
  if(NOT EXISTS "${_page}")
    string(RANDOM LENGTH 12 _tag)
    execute_process(COMMAND "${kavrix_gzip}" -9 -n -c "${kavrix_source_dir}/cli/kavrix.1"
                    OUTPUT_FILE "${_page}.${_tag}.tmp" RESULT_VARIABLE _failed)
    if(_failed)
      file(REMOVE "${_page}.${_tag}.tmp")
      message(FATAL_ERROR "gzip could not compress the man page: ${_failed}")
    endif()
    file(RENAME "${_page}.${_tag}.tmp" "${_page}")
  endif()

elseif(kavrix_step STREQUAL "ldconfig")
  # Into this machine's own /usr or /usr/local, as root: the loader's cache
  # learns the new library (a host that loads libkavrix.so.1 by name, as the
  # bindings do, finds it at once). Never for a DESTDIR, another prefix or
  # another user: those are staging trees and private roots.
  if("$ENV{DESTDIR}" STREQUAL "" AND _prefix MATCHES "^/usr(/local)?$")
    execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    find_program(_ldconfig ldconfig PATHS /sbin /usr/sbin NO_CACHE)
    if(_uid STREQUAL "0" AND _ldconfig)
      message(STATUS "Updating the loader's cache: ${_ldconfig}")
      execute_process(COMMAND "${_ldconfig}")
    endif()
  endif()
endif()
