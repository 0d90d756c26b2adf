# SPDX-License-Identifier: MIT
# 32-bit ARM (armel), the appliance's target: Debian's arm-linux-gnueabi cross
# compilers, libxml2, libisofs and their dependencies unpacked from Debian's armel
# packages into ISOPROFILE_ARMEL_SYSROOT (scripts/armel-sysroot.sh), tests under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# GCC notes on every std::pair or std::vector<struct> argument that their passing
# changed in GCC 7.1 (-Wpsabi): no concern here, all of it is built by one compiler.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The sysroot: -DISOPROFILE_ARMEL_SYSROOT, else the environment's (which try_compile
# projects see too), else out/armel-sysroot of this tree.
if(NOT ISOPROFILE_ARMEL_SYSROOT AND DEFINED ENV{ISOPROFILE_ARMEL_SYSROOT})
  set(ISOPROFILE_ARMEL_SYSROOT "$ENV{ISOPROFILE_ARMEL_SYSROOT}")
endif()
if(NOT ISOPROFILE_ARMEL_SYSROOT)
  set(ISOPROFILE_ARMEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../out/armel-sysroot")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ISOPROFILE_ARMEL_SYSROOT)
get_filename_component(ISOPROFILE_ARMEL_SYSROOT "${ISOPROFILE_ARMEL_SYSROOT}" ABSOLUTE)
set(ISOPROFILE_ARMEL_SYSROOT "${ISOPROFILE_ARMEL_SYSROOT}" CACHE PATH "armel libraries")
set(_libdirs "${ISOPROFILE_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi"
             "${ISOPROFILE_ARMEL_SYSROOT}/lib/arm-linux-gnueabi")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi "${ISOPROFILE_ARMEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${ISOPROFILE_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ISOPROFILE_ARMEL_SYSROOT}")

# libxml2's and libisofs's own dependencies (ICU, lzma, zlib, acl, jte, bz2) are
# found at link time and at run time in the unpacked tree.
string(REPLACE ";" ":" _rpath "${_libdirs}")
# DT_RPATH (not RUNPATH) so that it also serves their own dependencies. A
# package build (ISOPROFILE_ARMEL_RPATH OFF) links against them but records no path.
option(ISOPROFILE_ARMEL_RPATH "record the unpacked libraries' folder in the binaries" ON)
if(ISOPROFILE_ARMEL_RPATH)
  set(_run "-Wl,--disable-new-dtags -Wl,-rpath,${_rpath}")
else()
  set(_run "")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_rpath} ${_run}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_rpath} ${_run}")

# The programs run on the sysroot's Debian armel runtime, as on the appliance.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${ISOPROFILE_ARMEL_SYSROOT}")
