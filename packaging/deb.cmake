# Debian packages from the install components, with CPack's DEB generator
# (scripts/package.sh runs it on a release build, or on a built tree):
#   libkavrix1     the library and its recording module
#   libkavrix-dev  header, .so link, kavrix.pc, CMake package
#   kavrix         the program and its man page
#   python3-kavrix the Python module, where /usr/bin/python3 finds it
# Dependencies come from dpkg-shlibdeps; those between the three packages are
# written here, at the exact version. ffmpeg, which makes GIFs, is only
# recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrix)
set(CPACK_PACKAGE_VENDOR "The Kavrix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Kavrix developers <kavrix@kavrix.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev program python)
# Staged with DESTDIR, so that the install rules see the package's prefix
# /usr (packaging/install_by_prefix.cmake goes by it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_PACKAGE_RELEASE ${KAVRIX_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in each package's staging folder: the program's finds
# libkavrix.so.1 in the library's, beside it; the dependency on that package
# is written below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ../runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
# A tree configured for a prefix other than /usr (the default /usr/local
# among them) installs the program with a run path to its library. In the
# package the library is in /usr/${CMAKE_INSTALL_LIBDIR}, where the loader
# looks by itself, so the run path is taken out of the staged program before
# it is packed; a tree configured for /usr has none to take out.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb_program_runpath.cmake @ONLY CONTENT [[
file(GLOB programs "${CPACK_TEMPORARY_DIRECTORY}/program${CPACK_PACKAGING_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/*")
if(NOT programs)
  message(FATAL_ERROR "no program staged in ${CPACK_TEMPORARY_DIRECTORY}/program")
endif()
foreach(program IN LISTS programs)
  file(RPATH_REMOVE FILE "${program}")
endforeach()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/deb_program_runpath.cmake)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kavrix.invalid/")
set(kavrix_deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkavrix${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS ffmpeg)
# The loader's cache is updated through dpkg's ldconfig trigger. (CPack
# still writes postinst and postrm scripts that run ldconfig for a package
# with libraries in /usr/lib, which is harmless beside it.)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/libkavrix1/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file: packages built against libkavrix.so.1 then depend on
# libkavrix1 (>= the version they were built with) through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"screen capture library for X11 desktops
Kavrix probes the screen, takes PNG screenshots and records H.264 video with
a silent AAC track (or animated GIFs with ffmpeg) in background jobs, through
a C API of nine functions. Without an X server it captures a moving test
pattern.

Recording and its FFmpeg libraries are loaded on the first recording only.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkavrix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkavrix${PROJECT_VERSION_MAJOR} (= ${kavrix_deb_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"screen capture library for X11 desktops - development files
The header kavrix.h, the libkavrix.so link, the pkg-config file kavrix.pc and
the CMake package (find_package(kavrix), target kavrix::kavrix).")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME kavrix)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "libkavrix${PROJECT_VERSION_MAJOR} (= ${kavrix_deb_version})")
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
"screen capture for X11 desktops - command-line program
kavrix probes the screen, takes PNG screenshots of it or of a region, and
records it into a video file or an animated GIF.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kavrix)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# ctypes loads libkavrix.so.1 by name: the loader finds libkavrix1's.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3, libkavrix${PROJECT_VERSION_MAJOR} (= ${kavrix_deb_version})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"screen capture for X11 desktops - Python 3 module
The kavrix module, a ctypes binding of libkavrix: probe the screen, take
screenshots, grab it into memory and record it from Python 3.")

include(CPack)
