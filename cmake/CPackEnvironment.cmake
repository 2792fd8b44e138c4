# Read by cpack before it builds each package (CPACK_PROJECT_CONFIG_FILE):
# the release's SOURCE_DATE_EPOCH, fixed when the build was configured, for
# cpack and the rpmbuild it runs.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_PLIM_SOURCE_DATE_EPOCH})

# A cross build's Depends (cmake/Packaging.cmake): libc6 (>= V), V the
# newest glibc version among the binary's imports (objdump -T), which is
# what dpkg-shlibdeps computes from libc6's symbols file for a native build.
# The cross toolchain's C library comes with a shlibs file alone, whose
# version is the toolchain's glibc (2.31 in Debian 11), far above what the
# binary needs (2.17 on arm64). Every library the binary needs must be
# libc6's: another has no version to compute here.
if(CPACK_GENERATOR STREQUAL DEB AND CPACK_PLIM_CROSS_BINARY)
  execute_process(COMMAND ${CPACK_PLIM_OBJDUMP} -p -T ${CPACK_PLIM_CROSS_BINARY}
                  OUTPUT_VARIABLE plim_dump RESULT_VARIABLE plim_status)
  if(NOT plim_status EQUAL 0)
    message(FATAL_ERROR "${CPACK_PLIM_OBJDUMP} -p -T failed (${plim_status}) on "
                        "${CPACK_PLIM_CROSS_BINARY}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" plim_needed "${plim_dump}")
  foreach(plim_library IN LISTS plim_needed)
    if(NOT plim_library MATCHES "NEEDED +(libc|libm|ld-linux-[a-z0-9_-]+)\\.so\\.[0-9]+$")
      message(FATAL_ERROR "${CPACK_PLIM_CROSS_BINARY} needs a library that is not libc6's: "
                          "${plim_library}")
    endif()
  endforeach()
  string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" plim_versions "${plim_dump}")
  list(TRANSFORM plim_versions REPLACE "^GLIBC_" "")
  set(plim_newest 0)
  foreach(plim_version IN LISTS plim_versions)
    if(plim_version VERSION_GREATER plim_newest)
      set(plim_newest ${plim_version})
    endif()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${plim_newest})")
endif()
