# Read by cpack before it builds each package (CPACK_PROJECT_CONFIG_FILE):
# the release's SOURCE_DATE_EPOCH, fixed when the build was configured, for
# cpack and the rpmbuild it runs.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_PLIM_SOURCE_DATE_EPOCH})
