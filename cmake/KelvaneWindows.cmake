# The Windows build's pieces that need the build folder, so the toolchain
# file (cmake/KelvaneMingw.cmake) cannot hold them.

if(NOT KELVANE_WINDOWS_DEPS OR NOT EXISTS "${KELVANE_WINDOWS_DEPS}/include/openssl")
  message(FATAL_ERROR "The Windows libraries are missing (KELVANE_WINDOWS_DEPS=\"${KELVANE_WINDOWS_DEPS}\"): "
                      "scripts/setup.sh windows builds them and configures this build")
endif()

# Tests run under Wine through a wrapper that sets up the build's own prefix.
set(KELVANE_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine")
configure_file("${CMAKE_CURRENT_LIST_DIR}/KelvaneWine.sh.in" "${CMAKE_BINARY_DIR}/kelvane-wine" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/kelvane-wine")

# Boost serves header-only (Asio in the tests): the FindBoost module finds the
# headers in the Windows libraries' folder, where no CMake package of Boost is.
set(Boost_NO_BOOST_CMAKE ON)
set(OPENSSL_ROOT_DIR "${KELVANE_WINDOWS_DEPS}")
