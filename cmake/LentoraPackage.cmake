# SPDX-License-Identifier: Apache-2.0
# Installation and the CMake package: `cmake --install BUILD --prefix PREFIX` puts
#   bin/lentora                       the program
#   lib/lentora/Lentora.so            the module, where the installed program looks for it
#   lib/lentora/lentora_oiio.so       the OpenImageIO bridge, loaded for formats outside the core ones
#   lib/lentora/lentora_<format>.so   the core formats' readers and writers (exr, tiff, png, jpeg)
#   lib/lentora/lentora-preview       the program of `lentora preview`, which links the HTTP server
#   lib/liblentora_host.a             the host runtime library
#   include/lentora_host/*.h          its public headers
#   include/lentora/host/host_api.h   the host interface
#   lib/cmake/Lentora/                LentoraConfig.cmake and the exported targets
# Another project then uses find_package(Lentora CONFIG) and links Lentora::lentora_host; the
# imported target Lentora::Lentora is the module and Lentora::lentora the program.
include(CMakePackageConfigHelpers)

set(LENTORA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Lentora)

# Components, for the Debian packages below: everything not named here is "lentora" (the main
# package's; the main CMakeLists.txt makes it the default), the host runtime's static library,
# headers and CMake files are "dev".
install(TARGETS lentora Lentora lentora_host lentora_host_api
        EXPORT LentoraTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lentora
        LIBRARY DESTINATION ${LENTORA_INSTALL_MODULEDIR} COMPONENT lentora
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/runtime/include/lentora_host
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/host/host_api.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lentora/host COMPONENT dev)
install(EXPORT LentoraTargets NAMESPACE Lentora:: DESTINATION ${LENTORA_INSTALL_CMAKEDIR}
        COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/LentoraConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/LentoraConfig.cmake
                              INSTALL_DESTINATION ${LENTORA_INSTALL_CMAKEDIR}
                              PATH_VARS LENTORA_INSTALL_MODULEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/LentoraConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LentoraConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/LentoraConfigVersion.cmake
        DESTINATION ${LENTORA_INSTALL_CMAKEDIR} COMPONENT dev)

# Debian packages with CPack (`cpack -G DEB` in a build configured for the prefix /usr, as
# tools/package.sh does), split as Debian splits:
#   lentora          the program, the module, its format plug-ins, the man page and completion,
#                    the frei0r filter with Kdenlive's and Shotcut's files, the GEGL operation
#   lentora-preview  the program of `lentora preview` (it alone links libmicrohttpd and GnuTLS)
#   python3-lentora  the Python module
#   lentora-dev      the host runtime's static library, headers and CMake package
# Depends: come from dpkg-shlibdeps, plus each package's own on lentora of the same version.
set(CPACK_PACKAGE_NAME lentora)
set(CPACK_PACKAGE_VENDOR "The Lentora developers")
set(CPACK_PACKAGE_CONTACT "The Lentora developers <lentora@lentora.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put that one line before every package's own
# description, whose first line is its synopsis.
set(_lentora_about
    "Lentora is an image effect that introduces or removes lens distortion, with\n"
    "its own host: a runtime library and the lentora program, which render image\n"
    "files and sequences through it.")
string(JOIN "" _lentora_about ${_lentora_about})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://lentora.invalid/")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(_lentora_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_COMPONENT_LENTORA_GROUP lentora)
set(CPACK_COMPONENT_FREI0R_GROUP lentora)
set(CPACK_COMPONENT_GEGL_GROUP lentora)
set(CPACK_COMPONENT_PREVIEW_GROUP preview)
set(CPACK_COMPONENT_PYTHON_GROUP python)
set(CPACK_COMPONENT_DEV_GROUP dev)

set(CPACK_DEBIAN_LENTORA_PACKAGE_NAME lentora)
string(CONCAT CPACK_DEBIAN_LENTORA_DESCRIPTION
    "introduce or remove lens distortion\n" "${_lentora_about}\n"
    "This package holds the program and the effect, also as a frei0r filter for\n"
    "ffmpeg, MLT, Kdenlive, Shotcut and GStreamer and as a GEGL operation for gegl\n"
    "and GIMP.")
set(CPACK_DEBIAN_LENTORA_PACKAGE_SUGGESTS "lentora-preview, python3-lentora")
set(CPACK_DEBIAN_PREVIEW_PACKAGE_NAME lentora-preview)
set(CPACK_DEBIAN_PREVIEW_PACKAGE_DEPENDS "lentora (= ${_lentora_deb_version})")
string(CONCAT CPACK_DEBIAN_PREVIEW_DESCRIPTION
    "lens distortion tuned in a browser (lentora preview)\n" "${_lentora_about}\n"
    "This package holds the program of lentora preview: a local web page with the\n"
    "effect's controls.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-lentora)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The extension is built for one Python's ABI: that minor version and no other.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy")
if(Python_EXECUTABLE)
  execute_process(COMMAND "${Python_EXECUTABLE}" -c "import sys; print(*sys.version_info[:2])"
                  OUTPUT_VARIABLE _lentora_python_version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _lentora_python_result)
  if(_lentora_python_result EQUAL 0 AND _lentora_python_version MATCHES "^([0-9]+) ([0-9]+)$")
    math(EXPR _lentora_python_next "${CMAKE_MATCH_2} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "python3 (>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}~), python3 (<< ${CMAKE_MATCH_1}.${_lentora_python_next}), python3-numpy")
  endif()
endif()
string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
    "lens distortion on numpy arrays (Python 3)\n" "${_lentora_about}\n"
    "This package holds the lentora module for Python 3: the effect on numpy\n"
    "arrays, through the same host runtime as the program.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME lentora-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "lentora (= ${_lentora_deb_version}), libtbb-dev")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "Lentora's host runtime: static library, headers, CMake package\n" "${_lentora_about}\n"
    "This package is for programs that host the effect themselves, with\n"
    "find_package(Lentora CONFIG).")

# Debian installs manual pages compressed (policy 12.1); the build tree keeps lentora.1 as it is.
install(CODE "execute_process(COMMAND gzip -9nf
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/lentora.1\")"
        COMPONENT lentora)

# Every Debian package carries its copyright file and a changelog (Debian policy 12.5 and 12.7).
set(_lentora_deb_doc ${CMAKE_CURRENT_BINARY_DIR}/deb-doc)
file(WRITE ${_lentora_deb_doc}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Lentora
Source: ${CPACK_PACKAGE_HOMEPAGE_URL}

Files: *
Copyright: 2026 The Lentora developers
License: Apache-2.0
 On Debian systems the full text of the Apache License 2.0 is in
 /usr/share/common-licenses/Apache-2.0.
")
string(TIMESTAMP _lentora_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${_lentora_deb_doc}/changelog.Debian
"lentora (${_lentora_deb_version}) unstable; urgency=medium

  * Lentora ${PROJECT_VERSION}, packaged with CPack.

 -- ${CPACK_PACKAGE_CONTACT}  ${_lentora_deb_date}
")
execute_process(COMMAND gzip -9nf ${_lentora_deb_doc}/changelog.Debian)
# In components of their own (docs_<group>), outside a full install, so that neither
# `cmake --install` nor an install of one component (--component python) puts Debian's files in
# place; each is grouped into its package.
foreach(_pair lentora:lentora preview:lentora-preview python:python3-lentora dev:lentora-dev)
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _group)
  list(GET _pair 1 _package)
  install(FILES ${_lentora_deb_doc}/copyright ${_lentora_deb_doc}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT docs_${_group}
          EXCLUDE_FROM_ALL)
  string(TOUPPER ${_group} _group_upper)
  set(CPACK_COMPONENT_DOCS_${_group_upper}_GROUP ${_group})
endforeach()
include(CPack)
