# The Windows build's pieces that need the build folder, so the toolchain
# file (cmake/KelvaneMingw.cmake) cannot hold them.

if(NOT KELVANE_WINDOWS_DEPS OR NOT EXISTS "${KELVANE_WINDOWS_DEPS}/include/openssl")
  message(FATAL_ERROR "The Windows libraries are missing (KELVANE_WINDOWS_DEPS=\"${KELVANE_WINDOWS_DEPS}\"): "
                      "scripts/setup.sh windows builds them and configures this build")
endif()

# The windows preset builds without debug information (-g0): with it, every
# statically linked test program is 60 to 100 MB and takes minutes to link.

# The programs' version resources are compiled with windres.
enable_language(RC)

# Tests run under Wine through a wrapper that sets up the build's own prefix.
set(KELVANE_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine")
configure_file("${CMAKE_CURRENT_LIST_DIR}/KelvaneWine.sh.in" "${CMAKE_BINARY_DIR}/kelvane-wine" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/kelvane-wine")

# Boost serves header-only (Asio in the tests): the FindBoost module finds the
# headers in the Windows libraries' folder, where no CMake package of Boost is.
set(Boost_NO_BOOST_CMAKE ON)
set(OPENSSL_ROOT_DIR "${KELVANE_WINDOWS_DEPS}")

# JSON for Modern C++ is header-only: Debian's headers serve, through a folder
# of their own so that the rest of the build machine's /usr/include stays out
# of the Windows build.
set(kelvane_json_headers "/usr/include/nlohmann")
if(NOT EXISTS "${kelvane_json_headers}/json.hpp")
  message(FATAL_ERROR "nlohmann/json.hpp is missing: scripts/setup.sh windows installs nlohmann-json3-dev")
endif()
set(kelvane_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${kelvane_host_headers}")
if(NOT EXISTS "${kelvane_host_headers}/nlohmann")
  file(CREATE_LINK "${kelvane_json_headers}" "${kelvane_host_headers}/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${kelvane_host_headers}")
