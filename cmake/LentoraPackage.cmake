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

install(TARGETS lentora Lentora lentora_host lentora_host_api
        EXPORT LentoraTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${LENTORA_INSTALL_MODULEDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/runtime/include/lentora_host
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/host/host_api.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lentora/host)
install(EXPORT LentoraTargets NAMESPACE Lentora:: DESTINATION ${LENTORA_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/LentoraConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/LentoraConfig.cmake
                              INSTALL_DESTINATION ${LENTORA_INSTALL_CMAKEDIR}
                              PATH_VARS LENTORA_INSTALL_MODULEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/LentoraConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LentoraConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/LentoraConfigVersion.cmake
        DESTINATION ${LENTORA_INSTALL_CMAKEDIR})
