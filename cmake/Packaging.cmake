# The manual page, shell completions and package documents: where they
# install, the Debian package that carries them with the binary, and the tests
# that check them.
include(GNUInstallDirs)

# The one address of the project in the package (Maintainer) and in its
# copyright file. There is no mailing list yet: the reserved .invalid domain
# says so plainly, where an invented real-looking one might reach a stranger.
set(PLIM_MAINTAINER "The plim authors <plim@plim.invalid>")

# The release: the version is project()'s; the date is that of CHANGELOG.md's
# latest entry, which must be for this version.
set(plim_changelog ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${plim_changelog})
file(READ ${plim_changelog} plim_text)
if(NOT plim_text MATCHES "\n## ([^ \n]+) - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\n")
  message(FATAL_ERROR "CHANGELOG.md: no entry headed \"## VERSION - YYYY-MM-DD\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md: the latest entry is ${CMAKE_MATCH_1}, but CMakeLists.txt "
                      "sets version ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
set(PLIM_RELEASE_DATE ${CMAKE_MATCH_2})

# The manual page, its footer naming the version and release date, and the
# Debian changelog, made from CHANGELOG.md; both compressed with gzip -9n as
# Debian's policy asks (man reads the page so under any prefix). The RPM
# package's changelog comes from CHANGELOG.md too, and goes into its header.
configure_file(docs/plim.1.in plim.1 @ONLY)
set(plim_awk_args plim ${PLIM_MAINTAINER} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/changelog.awk
                  ${plim_changelog})
add_custom_command(
  OUTPUT plim.1.gz changelog.gz rpm-changelog
  COMMAND gzip -9nkf plim.1
  COMMAND sh -c "awk -v maintainer=\"$1\" -f \"$2\" \"$3\" >changelog" ${plim_awk_args}
  COMMAND gzip -9nf changelog
  COMMAND sh -c "awk -v maintainer=\"$1\" -v format=rpm -f \"$2\" \"$3\" >rpm-changelog"
          ${plim_awk_args}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/plim.1 ${plim_changelog}
          ${CMAKE_CURRENT_SOURCE_DIR}/cmake/changelog.awk
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  VERBATIM)
add_custom_target(plim_documents ALL DEPENDS plim.1.gz changelog.gz rpm-changelog)

# The machine-readable copyright file, its notices and licence text taken
# from LICENSE and from the licence of the bundled test data.
file(READ LICENSE plim_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" plim_match "${plim_text}")
set(PLIM_COPYRIGHT ${CMAKE_MATCH_1})
string(FIND "${plim_text}" "Permission is hereby granted" plim_start)
string(SUBSTRING "${plim_text}" ${plim_start} -1 plim_text)
string(STRIP "${plim_text}" plim_text)
# Each line indented by one space, an empty line written as " .".
string(REPLACE "\n\n" "\n.\n" plim_text "${plim_text}")
string(REPLACE "\n" "\n " plim_text "${plim_text}")
set(PLIM_LICENSE_TEXT " ${plim_text}")
file(READ tests/data/toml-test/LICENSE plim_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" plim_match "${plim_text}")
set(PLIM_TOML_TEST_COPYRIGHT ${CMAKE_MATCH_1})
configure_file(cmake/debian/copyright.in copyright @ONLY)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/plim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# bash-completion loads a completion by the command's name, so the file is
# named plim there.
install(FILES completions/plim.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME plim)
# zsh: share/zsh/site-functions is on zsh's $fpath for the prefix zsh was
# built with and, on Debian, for /usr/local; but Debian's zsh looks for the
# completions of /usr (packages) in share/zsh/vendor-completions only. The
# prefix is known only at install time (cpack installs under /usr).
install(CODE "set(plim_zsh_completion \"${CMAKE_CURRENT_SOURCE_DIR}/completions/_plim\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/*$")
    set(plim_zsh_dir "${CMAKE_INSTALL_PREFIX}/share/zsh/vendor-completions")
  else()
    set(plim_zsh_dir "${CMAKE_INSTALL_PREFIX}/share/zsh/site-functions")
  endif()
  file(INSTALL "${plim_zsh_completion}" DESTINATION "${plim_zsh_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])
install(FILES completions/plim.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# fish 3.5 and later (Debian 12's, Fedora's) search share/fish's vendor
# folder only under /usr, ~/.local and the folders of XDG_DATA_DIRS, which
# is often unset: an install into /usr/local also goes where the system's
# fish searches in every case, /etc/fish/completions, where that fish is
# installed (make uninstall removes it again).
install(CODE "set(plim_fish_completion \"${CMAKE_CURRENT_SOURCE_DIR}/completions/plim.fish\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/local/*$" AND IS_DIRECTORY "$ENV{DESTDIR}/etc/fish")
    file(INSTALL "${plim_fish_completion}" DESTINATION "/etc/fish/completions"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
]])
# A prefix whose bin is not on PATH (~/.local before the next login, or in
# a zsh or fish, which do not read ~/.profile) leaves plim and its
# completions unfound: one line, after the installed files, names the
# folders to add. The README's Set-up section says how, shell by shell.
install(CODE [[
  string(REGEX REPLACE "/+$" "" plim_prefix "${CMAKE_INSTALL_PREFIX}")
  string(REPLACE ":" ";" plim_path "$ENV{PATH}")
  list(TRANSFORM plim_path REPLACE "/+$" "")
  list(FIND plim_path "${plim_prefix}/bin" plim_found)
  if(plim_found EQUAL -1)
    message(NOTICE "plim: ${plim_prefix}/bin is not on your PATH; add it there, and "
                   "${plim_zsh_dir} to zsh's fpath (the README's Set-up section "
                   "says how for each shell)")
  endif()
]])

# Reproducible packages: the same sources give the same .deb and .rpm, byte
# for byte, whoever builds them, wherever and whenever. Every date in them is
# SOURCE_DATE_EPOCH: the release date (midnight UTC), the same in a git
# checkout and in the release tarball, unless the builder sets one when
# configuring, as distributions do; cmake/CPackEnvironment.cmake hands it to
# cpack and rpmbuild. The prefix maps keep the source and build folders out of
# the binary: the release build holds none today, but debug information or a
# __FILE__ would bring them in, and the build-id that the linker hashes over
# them stays in the stripped binary.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PLIM_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  include(${CMAKE_CURRENT_LIST_DIR}/ReleaseDate.cmake)
  plim_epoch_of_date(${PLIM_RELEASE_DATE} PLIM_SOURCE_DATE_EPOCH)
endif()
foreach(plim_target plim libplim)
  target_compile_options(${plim_target} PRIVATE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endforeach()

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME plim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian's synopsis is a phrase, not a sentence: no article, no capital
# letter, no full stop (Debian's Developer's Reference, "The package
# synopsis"). The RPM summary below is capitalised.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simple dotfile manager")
set(CPACK_PACKAGE_DESCRIPTION
    "plim keeps named rules that place dotfiles at their targets, as symbolic\n\
links or copies, grouped into profiles stored as TOML files. It never\n\
overwrites an existing file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PLIM_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) computes Depends from the binary's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build (cmake/toolchain-aarch64-linux-gnu.cmake) packages for its
# target, which each format names its own way. Debian's cross toolchain
# keeps the target's C library under /usr/aarch64-linux-gnu with no symbols
# file for dpkg-shlibdeps: cmake/CPackEnvironment.cmake computes Depends from
# the binary's imports (objdump -T, the cross toolchain's objdump). CPack
# strips with CMAKE_STRIP, the cross toolchain's aarch64-linux-gnu-strip that
# CMake finds beside its compiler.
# Any other cross build (macOS, another processor) builds and installs
# plim, with no packages: it has no package target.
set(plim_packages ON)
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_NAME STREQUAL Linux AND CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_PLIM_CROSS_BINARY ${CMAKE_CURRENT_BINARY_DIR}/plim)
    set(CPACK_PLIM_OBJDUMP ${CMAKE_OBJDUMP})
  else()
    set(plim_packages OFF)
  endif()
endif()

# The RPM package holds the same files as the Debian one, at the same places
# and with the same bytes: rpmbuild's own pass over the files (brp-strip,
# which also drops the .comment section, and brp-compress) is left out, as
# CPack has stripped the binary and the documents are compressed already.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_USER_BINARY_SPECFILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/rpm/plim.rpmbuild.in)
# RPM distributions capitalise the summary; rpmlint warns of one that is not
# (summary-not-capitalized).
set(CPACK_RPM_PACKAGE_SUMMARY "Simple dotfile manager")
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm-changelog)
set(CPACK_RPM_PACKAGE_VENDOR "The plim authors")
set(CPACK_RPM_PACKAGE_GROUP Applications/System)
set(CPACK_PACKAGE_RELOCATABLE OFF)
# rpmbuild's dependency generator computes Requires from the binary.
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
# The package owns its one folder, /usr/share/doc/plim; the folders of the
# manual and of the shells' completions belong to the system.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1
    /usr/share/bash-completion /usr/share/bash-completion/completions
    /usr/share/fish /usr/share/fish/vendor_completions.d
    /usr/share/zsh /usr/share/zsh/vendor-completions)
# The build host and build time recorded in the package are fixed, every file
# date is clamped to SOURCE_DATE_EPOCH, and no /usr/lib/.build-id links are
# added, which the .deb does not have.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${PLIM_MAINTAINER}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none
%define __os_install_post %{nil}")
set(CPACK_PLIM_SOURCE_DATE_EPOCH ${PLIM_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CPackEnvironment.cmake)
if(plim_packages)
  include(CPack)
endif()

if(PLIM_TESTS)
  # The binary that the shell tests run: a cross-built one through a script
  # of its name that starts it under the emulator, since the kernel here may
  # not know how to run it (no binfmt_misc).
  set(PLIM_TEST_BINARY $<TARGET_FILE:plim>)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Written, then copied with its modes: file(GENERATE) sets modes from
    # CMake 3.19 on only.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/emulated.in/plim
         "#!/bin/sh\nexec ${PLIM_EMULATOR} -0 \"$0\" ${CMAKE_CURRENT_BINARY_DIR}/plim \"$@\"\n")
    file(COPY ${CMAKE_CURRENT_BINARY_DIR}/emulated.in/plim
         DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/emulated
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    set(PLIM_TEST_BINARY ${CMAKE_CURRENT_BINARY_DIR}/emulated/plim)
  endif()
  add_test(NAME packaging.man_page
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/man_page_test.sh
                   ${CMAKE_CURRENT_BINARY_DIR}/plim.1)
  add_test(NAME packaging.bash_completion
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/bash_completion_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/completions/plim.bash ${PLIM_TEST_BINARY})
  # The completion, and the shell tests, which run on a Mac too.
  file(GLOB PLIM_SHELL_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/*.bash
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/*_test.sh)
  list(REMOVE_ITEM PLIM_SHELL_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/bash32_test.sh)
  add_test(NAME packaging.bash32
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/bash32_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/completions/plim.bash ${PLIM_SHELL_TESTS})
  add_test(NAME packaging.zsh_completion
           COMMAND zsh -f ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/zsh_completion_test.zsh
                   ${CMAKE_CURRENT_SOURCE_DIR}/completions ${PLIM_TEST_BINARY}
                   ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
  add_test(NAME packaging.completion_descriptions
           COMMAND zsh -f
                   ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/completion_descriptions_test.zsh
                   ${CMAKE_CURRENT_SOURCE_DIR}/completions ${PLIM_TEST_BINARY})
  add_test(NAME packaging.fish_completion
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/fish_completion_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/completions/plim.fish ${PLIM_TEST_BINARY}
                   ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
  add_test(NAME packaging.install
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/install_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
                   "${PLIM_EMULATOR}")
  add_test(NAME packaging.readme
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/readme_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/guide.md
                   ${CMAKE_CURRENT_SOURCE_DIR}/docs/troubleshooting.md ${PLIM_TEST_BINARY})
  add_test(NAME packaging.release_date
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/release_date_test.sh
                   ${CMAKE_COMMAND} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/ReleaseDate.cmake)
  add_test(NAME packaging.first_run
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/first_run_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/guide.md
                   ${PLIM_TEST_BINARY})
  add_test(NAME packaging.installed_completion
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/installed_completion_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR})
  add_test(NAME packaging.team
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/team_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/docs/guide.md ${PLIM_TEST_BINARY})
  # The two that follow the pages as a user runs about a hundred commands,
  # git among them: on a loaded machine (two cores shared by parallel builds)
  # that takes minutes.
  set_tests_properties(packaging.first_run packaging.readme
                       PROPERTIES LABELS packaging TIMEOUT 300)
  set_tests_properties(packaging.man_page packaging.bash_completion packaging.zsh_completion
                       packaging.completion_descriptions packaging.fish_completion
                       packaging.install packaging.release_date packaging.bash32 packaging.team
                       packaging.installed_completion
                       PROPERTIES LABELS packaging TIMEOUT 120)
  # Skipped as a whole (without root), they end with status 77.
  set_tests_properties(packaging.team packaging.installed_completion PROPERTIES SKIP_RETURN_CODE 77)
  # Both install the build, which writes its install_manifest.txt.
  set_tests_properties(packaging.install packaging.installed_completion
                       PROPERTIES RESOURCE_LOCK install_manifest)
endif()
