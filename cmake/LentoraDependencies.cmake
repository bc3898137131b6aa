# SPDX-License-Identifier: Apache-2.0
# Finds the third-party packages the build needs and mends what their CMake files get wrong.

find_package(Threads REQUIRED)
find_package(TBB REQUIRED)
find_package(OpenImageIO CONFIG REQUIRED)

# Drops the include folders of an imported target that do not exist on this machine. Debian's
# OpenImageIO names OpenCV's include folder in its interface without depending on the package that
# provides it; CMake refuses to generate with a missing folder there, and Lentora includes nothing
# of OpenCV's, so the folder is dropped rather than OpenCV's development files installed.
function(lentora_drop_missing_include_dirs target)
  foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
    get_target_property(dirs ${target} ${property})
    if(NOT dirs)
      continue()
    endif()
    set(kept "")
    foreach(dir IN LISTS dirs)
      if(dir MATCHES "^\\$<" OR EXISTS "${dir}")
        list(APPEND kept "${dir}")
      else()
        message(STATUS "${target}: dropping the missing include folder ${dir}")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES ${property} "${kept}")
  endforeach()
endfunction()

lentora_drop_missing_include_dirs(OpenImageIO::OpenImageIO)
lentora_drop_missing_include_dirs(OpenImageIO::OpenImageIO_Util)
