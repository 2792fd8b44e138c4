# Read by cpack before it builds each package (CPACK_PROJECT_CONFIG_FILE):
# the release's SOURCE_DATE_EPOCH, fixed when the build was configured, for
# cpack and the rpmbuild it runs.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_PLIM_SOURCE_DATE_EPOCH})

# A cross build's Depends (cmake/Packaging.cmake): dpkg-shlibdeps run on the
# binary with the target's libraries, the architecture qualifier that the
# cross toolchain's shlibs file adds dropped, so that the arm64 package says
# libc6 (>= X) as the machine's own does.
if(CPACK_GENERATOR STREQUAL DEB AND CPACK_PLIM_SHLIBDEPS_LIBRARIES)
  set(plim_dir ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps)
  file(REMOVE_RECURSE ${plim_dir})
  file(WRITE ${plim_dir}/debian/control "")
  file(MAKE_DIRECTORY ${plim_dir}/debian/plim/DEBIAN)
  # Where dpkg-shlibdeps expects a package's binary: in its folder, beside DEBIAN.
  file(COPY ${CPACK_PLIM_SHLIBDEPS_BINARY} DESTINATION ${plim_dir}/debian/plim/usr/bin)
  execute_process(COMMAND dpkg-shlibdeps -l${CPACK_PLIM_SHLIBDEPS_LIBRARIES} -O
                          debian/plim/usr/bin/plim
                  WORKING_DIRECTORY ${plim_dir}
                  OUTPUT_VARIABLE plim_depends OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE plim_status)
  if(NOT plim_status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed (${plim_status}) on ${CPACK_PLIM_SHLIBDEPS_BINARY}")
  endif()
  file(REMOVE_RECURSE ${plim_dir})
  string(REGEX REPLACE "^shlibs:Depends=" "" plim_depends "${plim_depends}")
  string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" "" CPACK_DEBIAN_PACKAGE_DEPENDS
                 "${plim_depends}")
endif()
