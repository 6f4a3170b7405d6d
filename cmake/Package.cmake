# Install layout (cmake --install, make install) and the Debian package
# (make package, through CPack). The program needs nothing else at run time:
# the web client is built into it.
#
#   /usr/sbin/vexlo-webmail                       the program
#   /lib/systemd/system/vexlo-webmail.service     the service unit
#   /etc/nginx/sites-available/vexlo-webmail      front server site (conffile)
#   /usr/share/doc/vexlo-webmail/                 README, SECURITY, examples

# One version: the one the program prints (cmd/vexlo-webmail/main.cpp).
file(STRINGS ${PROJECT_SOURCE_DIR}/cmd/vexlo-webmail/main.cpp wm_version_line REGEX "kVersion = \"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" WM_VERSION "${wm_version_line}")

set(wm_doc share/doc/vexlo-webmail)
install(TARGETS vexlo-webmail RUNTIME DESTINATION sbin)
install(FILES deploy/vexlo-webmail.service DESTINATION /lib/systemd/system)
install(FILES deploy/nginx-site.conf DESTINATION /etc/nginx/sites-available RENAME vexlo-webmail)
install(FILES README.md SECURITY.md deploy/debian/copyright
              internal/webmail/ui/fonts/inter-cyrillic.LICENSE
        DESTINATION ${wm_doc})
install(FILES deploy/nginx-site.conf DESTINATION ${wm_doc}/examples)

# Debian wants the changelog and the manual page compressed (gzip -9n).
set(wm_pkg_dir ${PROJECT_BINARY_DIR}/deploy)
file(MAKE_DIRECTORY ${wm_pkg_dir})
configure_file(deploy/debian/changelog.in ${wm_pkg_dir}/changelog.Debian @ONLY)
configure_file(deploy/vexlo-webmail.8.in ${wm_pkg_dir}/vexlo-webmail.8 @ONLY)
foreach(f changelog.Debian vexlo-webmail.8)
  execute_process(COMMAND gzip -9nc ${wm_pkg_dir}/${f} OUTPUT_FILE ${wm_pkg_dir}/${f}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${wm_pkg_dir}/changelog.Debian.gz DESTINATION ${wm_doc})
install(FILES ${wm_pkg_dir}/vexlo-webmail.8.gz DESTINATION share/man/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlo-webmail)
set(CPACK_PACKAGE_VENDOR vexlo)
set(CPACK_PACKAGE_CONTACT "vexlo packaging <packaging@vexlo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "webmail service of the vexlo hosting suite")
# The extended description (CPack puts the summary line above it).
set(CPACK_PACKAGE_DESCRIPTION "Kestrune Mail serves a web client, a JSON API, CardDAV and an event
stream from one process on the loopback interface, in front of the local
IMAP server and submission service. A front web server publishes it over
HTTPS; an nginx site is included.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${WM_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vexlo.example/webmail")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, dovecot-imapd, postfix")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
