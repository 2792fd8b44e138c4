# The manual page and shell completions: where they install, the Debian
# package that carries them with the binary, and the tests that check them.
include(GNUInstallDirs)

install(FILES docs/plim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "plim keeps named rules that place dotfiles at their targets, as symbolic\n\
links or copies, grouped into profiles stored as TOML files. It never\n\
overwrites an existing file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "plim maintainers <plim@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) computes Depends from the binary's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

if(PLIM_TESTS)
  add_test(NAME packaging.man_page
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/man_page_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/docs/plim.1)
  add_test(NAME packaging.bash_completion
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/bash_completion_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/completions/plim.bash $<TARGET_FILE:plim>)
  add_test(NAME packaging.zsh_completion
           COMMAND zsh -f ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/zsh_completion_test.zsh
                   ${CMAKE_CURRENT_SOURCE_DIR}/completions $<TARGET_FILE:plim>)
  add_test(NAME packaging.fish_completion
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/fish_completion_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/completions/plim.fish $<TARGET_FILE:plim>)
  add_test(NAME packaging.install
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/install_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  add_test(NAME packaging.readme
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/readme_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/README.md $<TARGET_FILE:plim>)
  set_tests_properties(packaging.man_page packaging.bash_completion packaging.zsh_completion
                       packaging.fish_completion packaging.install packaging.readme
                       PROPERTIES LABELS packaging TIMEOUT 120)
endif()
