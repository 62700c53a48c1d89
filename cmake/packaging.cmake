# What `cmake --install` puts under the prefix, and the Debian package that
# CPack builds from the same rules.
include(GNUInstallDirs)

install(TARGETS pairweave cotally recordkit itemshard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/pairweave.1 man/cotally.1 man/recordkit.1 man/itemshard.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME itemsim)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "itemsim developers <itemsim@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "itemsim developers <itemsim@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "item-to-item similarity lists from user interaction records")
# CPack puts the summary on the Description line and this text below it.
set(CPACK_PACKAGE_DESCRIPTION
    "pairweave scores two items through the pairs of users who retained both;
cotally scores item pairs by how often they occur together and how users
rated them. recordkit turns interaction logs (CSV or TSV rows of user,
item and score) into their input and their output back into item names.
itemshard runs either program as steps shared out over machines.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Dependencies as dpkg-shlibdeps finds them in the binaries.
find_program(ITEMSIM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ITEMSIM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
