# The Windows installation folder (cmake --install build/windows --prefix
# DIR): the programs, openssl.exe with the OpenSSL DLLs and the libxcrypt DLL
# they load from their own folder, the page templates in Web\, the documents
# in Docs\ and an empty Cert\ for the key and certificates the tool makes.
# Docs\Licenses\ holds the license texts of what is shipped beside Kelvane's
# own programs.
#
# The same rules make the zip and the installer (CPack's ZIP and NSIS64
# generators; scripts/setup.sh windows-package). The installer puts the folder
# in the 64-bit Program Files, registers the service (it does not start it: it
# needs a configuration and a certificate first) and its uninstaller stops and
# removes the service before it removes the files.

foreach(program vardex tessmar kelvane-authority)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION . COMPONENT windows)
  endif()
endforeach()

# openssl.exe and the DLLs come from the Windows libraries' folder: OpenSSL's
# libcrypto and libssl (the programs link them, openssl.exe needs them) and
# libxcrypt's DLL, kept out of the programs so that it can be replaced.
set(kelvane_deps_bin "${KELVANE_WINDOWS_DEPS}/bin")
file(GLOB kelvane_deps_dlls "${kelvane_deps_bin}/*.dll")
foreach(file openssl.exe libcrypto-3-x64.dll libssl-3-x64.dll)
  if(NOT EXISTS "${kelvane_deps_bin}/${file}")
    message(FATAL_ERROR "${kelvane_deps_bin}/${file} is missing: scripts/setup.sh windows builds the Windows libraries")
  endif()
endforeach()
set(kelvane_xcrypt_dll "")
foreach(dll IN LISTS kelvane_deps_dlls)
  get_filename_component(name "${dll}" NAME)
  if(name MATCHES "^libcrypt-[0-9]+\\.dll$")
    set(kelvane_xcrypt_dll "${name}")
  endif()
endforeach()
if(kelvane_xcrypt_dll STREQUAL "")
  message(FATAL_ERROR "The libxcrypt DLL is missing from ${kelvane_deps_bin}: scripts/setup.sh windows builds it")
endif()
install(PROGRAMS "${kelvane_deps_bin}/openssl.exe" ${kelvane_deps_dlls} DESTINATION . COMPONENT windows)

install(DIRECTORY "${PROJECT_SOURCE_DIR}/Web/" DESTINATION Web COMPONENT windows)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/Docs/" DESTINATION Docs COMPONENT windows)
install(DIRECTORY DESTINATION Cert COMPONENT windows)

# License texts, with Windows line ends so that any editor shows them. The
# versions come from the libraries' own headers, so the notes name what was
# built.
function(kelvane_header_version header macro out)
  file(STRINGS "${KELVANE_WINDOWS_DEPS}/include/${header}" line REGEX "define[ \t]+${macro}[ \t]+\"")
  string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" version "${line}")
  if(version STREQUAL "")
    message(FATAL_ERROR "No ${macro} in ${KELVANE_WINDOWS_DEPS}/include/${header}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

function(kelvane_license_file name intro)
  set(text "${intro}\n")
  foreach(source IN LISTS ARGN)
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "License text ${source} is missing")
    endif()
    file(READ "${source}" body)
    string(APPEND text "\n${body}")
  endforeach()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${CMAKE_BINARY_DIR}/licenses/${name}" "${text}")
  install(FILES "${CMAKE_BINARY_DIR}/licenses/${name}" DESTINATION Docs/Licenses COMPONENT windows)
endfunction()

kelvane_header_version(openssl/opensslv.h OPENSSL_VERSION_STR kelvane_openssl_version)
kelvane_header_version(crypt.h XCRYPT_VERSION_STR kelvane_xcrypt_version)

kelvane_license_file(OpenSSL.txt "\
openssl.exe, libcrypto-3-x64.dll and libssl-3-x64.dll in the Kelvane folder
are OpenSSL ${kelvane_openssl_version}, built unchanged from Debian's source
package openssl. OpenSSL is licensed under the Apache License, Version 2.0,
whose text follows." /usr/share/common-licenses/Apache-2.0)

kelvane_license_file(libxcrypt.txt "\
${kelvane_xcrypt_dll} in the Kelvane folder is libxcrypt ${kelvane_xcrypt_version}, built
unchanged from Debian's source package libxcrypt. It is licensed under the
GNU Lesser General Public License, version 2.1 or (at your option) any later
version, whose text follows; some of its files carry permissive licenses of
their own (BSD, public domain), listed in the source package's LICENSING file.

Kelvane's programs load it as a DLL of its own: you may replace the DLL with
your own build of libxcrypt (configured for x86_64-w64-mingw32 with
--enable-shared and --enable-obsolete-api=no). Its complete source is the
source package libxcrypt ${kelvane_xcrypt_version} of Debian
(apt-get source libxcrypt) or https://github.com/besser82/libxcrypt." /usr/share/common-licenses/LGPL-2.1)

kelvane_license_file(mingw-w64.txt "\
The programs are linked with the mingw-w64 runtime, among it the winpthreads
library. Their copyright and license notices follow." /usr/share/doc/mingw-w64-common/copyright)

# The zip and the installer.
set(CPACK_GENERATOR "ZIP;NSIS64")
set(CPACK_PACKAGE_NAME Kelvane)
set(CPACK_PACKAGE_VENDOR Kelvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reboot or shut down this server from a web browser")
set(CPACK_PACKAGE_FILE_NAME "Kelvane-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Kelvane)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Kelvane)
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_STRIP_FILES ON)

# A 64-bit installer (Debian's nsis has the amd64 stubs): it sees the 64-bit
# Program Files and the registry's 64-bit view without redirection.
set(CPACK_NSIS_DEFINES "  Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME Kelvane)
set(CPACK_NSIS_DISPLAY_NAME Kelvane)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# An installation over an earlier one runs the earlier uninstaller first,
# which stops and unregisters the service; the configuration, the keys and
# the logs are not the installer's files and stay.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The service entry: /INSTALL does nothing when it exists already. \\\\ is
# one backslash and \\\" one quote once CPack has written its configuration.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "\
  ExecWait '\\\"$INSTDIR\\\\vardex.exe\\\" /INSTALL /SILENT'")
# A running service would keep vardex.exe open; net stop fails harmlessly when
# it is not running.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "\
  nsExec::Exec '\\\"$SYSDIR\\\\net.exe\\\" stop Vardex'
  Pop $0
  ExecWait '\\\"$INSTDIR\\\\vardex.exe\\\" /UNINSTALL /SILENT'")

include(CPack)
