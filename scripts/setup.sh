#!/usr/bin/env bash
# Set-up, build, demo and test entry point for Kelvane.
#   setup.sh install   install the Debian packages the project needs (idempotent)
#   setup.sh build     configure and build (preset: $KELVANE_PRESET, default "release")
#   setup.sh demo      install + build the service alone + run it on a demo configuration
#   setup.sh package   install + build the Debian packages into build/package/
#   setup.sh test      install + build with the sanitizer preset and run the whole
#                      test suite (the browser test included), then the Windows
#                      suite as "setup.sh windows" does
#   setup.sh windows   install the cross compiler and Wine, build the Windows
#                      libraries once into a cache, cross-build with preset
#                      "windows" and run its tests under Wine
#   setup.sh windows-package
#                      as "windows" without the tests, then the zip of the
#                      installation folder and the installer (NSIS) in
#                      build/windows-package/
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  openssl libssl-dev
  libcrypt-dev
  libcbor-dev
  libboost-dev
  nlohmann-json3-dev pebble
  qt6-base-dev libgl-dev
  libqrencode-dev
  libcap-dev
  iputils-ping curl
  xvfb xauth
  chromium
  libnss3-tools
  dpkg-dev lintian
  debootstrap systemd-container
  # The fleet tools the reset API's test drives.
  redfishtool python3-sushy ansible
)
# The browser test drives Chromium from a node script. A machine that already
# has node and npm (from Debian or from another node distribution) keeps them;
# Debian's npm package would conflict with a node distribution that bundles npm.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all packages present"
    return
  fi
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update
  as_root apt-get install -y "${packages[@]}"
}

build() {
  local preset="${1:-${KELVANE_PRESET:-release}}"
  cd "$root"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
}

# The Debian packages: a release build laid out as /opt/kelvane, packed by
# CPack into build/package/, then checked by lintian.
package() {
  cd "$root"
  cmake --preset package
  cmake --build --preset package
  rm -f build/package/*.deb
  (cd build/package && cpack --config CPackConfig.cmake)
  lintian --fail-on error build/package/*.deb
  ls -l build/package/*.deb
}

# The Windows build: mingw-w64 with POSIX threads (std::thread), Wine to run
# the tests, and the libraries the programs link, built from Debian's own
# source packages into a cache outside the checkout.
windows_packages=(
  g++-mingw-w64-x86-64-posix
  wine wine64
  cmake ninja-build
  autoconf automake libtool
  dpkg-dev curl
  googletest libboost-dev nlohmann-json3-dev
  nsis
)

install_windows_packages() {
  local missing=()
  for p in "${windows_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update
    as_root apt-get install -y --no-install-recommends "${windows_packages[@]}"
  fi
  ensure_deb_src
}

# apt-get source needs deb-src entries. When the machine has none, add them for
# the same archives its deb entries name, in a file of our own.
ensure_deb_src() {
  if apt-get source --print-uris openssl >/dev/null 2>&1; then
    return
  fi
  local out=/etc/apt/sources.list.d/kelvane-deb-src.sources
  local tmp
  tmp="$(mktemp)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    # deb822 stanzas of type "deb" become "deb-src" with the same archive.
    awk 'BEGIN { RS=""; ORS="\n\n" } /(^|\n)Types:[ \t]*deb([ \t]|\n|$)/ { sub(/Types:[ \t]*deb/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$tmp"
  done
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    echo "setup: no deb entries to derive deb-src entries from" >&2
    exit 1
  fi
  as_root install -m 0644 "$tmp" "$out"
  rm -f "$tmp"
  as_root apt-get update
}

# The newest version of a source package that the archive can hand out. The
# index may name a version whose files a mirror does not (yet) carry; each
# candidate's .dsc is asked for, newest first, and the first one there wins.
# The versions of a source package the archive's index lists, newest first.
source_versions() {
  apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -u | sort -rV
}

source_version() {
  local version url
  for version in $(source_versions "$1"); do
    url="$(apt-get source --print-uris "$1=$version" | awk '$2 ~ /\.dsc$/ { gsub(/\047/, "", $1); print $1; exit }')"
    if [ -n "$url" ] && curl -sfI -o /dev/null "$url"; then
      echo "$version"
      return
    fi
  done
  echo "setup: no version of the source package $1 can be downloaded" >&2
  return 1
}

windows_deps_dir() {
  local key
  key="openssl-$openssl_version"_"libxcrypt-$libxcrypt_version"
  key+="_googletest-$(dpkg-query -W -f='${Version}' googletest)"
  key+="_mingw-$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
  # Colons, tildes and pluses are legal in versions but awkward in paths.
  echo "${KELVANE_WINDOWS_DEPS:-/var/cache/kelvane/windows-deps}/${key//[:~+]/_}"
}

# Unpacks a Debian source package into the current folder. apt-get source
# checks each downloaded file against the size and hashes of the archive's
# signed Sources index, and dpkg-source -x then checks them again against the
# checksums in the .dsc before it unpacks: a tampered tarball stops here.
fetch_source() {
  apt-get source "$1=$2" >/dev/null
  find . -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n 1
}

build_windows_deps() {
  local prefix="$1"
  local work status
  work="$(mktemp -d)"
  # apt-get source downloads as the user _apt where it can.
  chmod 755 "$work"
  local staging="$prefix.partial"
  rm -rf "$staging"
  mkdir -p "$staging"
  # The steps run in a subshell of their own; errexit would be ignored in it
  # if its status were tested with || or if, so it is read afterwards.
  set +e
  (
    set -euo pipefail
    cd "$work"
    local jobs
    jobs="$(nproc)"

    # OpenSSL as DLLs beside openssl.exe, as the installation folder ships it.
    local ssl
    ssl="$(fetch_source openssl "$openssl_version")"
    (cd "$ssl" &&
      nice -n 10 ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
        CC=gcc-posix no-tests shared --prefix="$staging" --libdir=lib &&
      nice -n 10 make -j"$jobs" >/dev/null &&
      make install_sw >/dev/null &&
      # Only the import libraries stay, so that a -static link cannot take
      # OpenSSL into a program instead of its DLLs.
      rm -f "$staging/lib/libcrypto.a" "$staging/lib/libssl.a")

    # libxcrypt is LGPL: a DLL of its own, so it can be replaced.
    local xcrypt
    xcrypt="$(fetch_source libxcrypt "$libxcrypt_version")"
    (cd "$xcrypt" &&
      nice -n 10 autoreconf -fi >/dev/null 2>&1 &&
      nice -n 10 ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
        --prefix="$staging" --disable-werror --enable-shared --disable-static \
        --enable-obsolete-api=no --disable-symvers >/dev/null &&
      # libtool makes a Windows DLL only when told that nothing is left undefined.
      nice -n 10 make -j"$jobs" LDFLAGS=-no-undefined >/dev/null &&
      make install >/dev/null)

    # GoogleTest with the project's own toolchain, so both agree on the runtime.
    nice -n 10 cmake -S /usr/src/googletest -B gtest -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/KelvaneMingw.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$staging" >/dev/null
    nice -n 10 cmake --build gtest >/dev/null
    cmake --install gtest >/dev/null

    # Boost is used header-only (Asio in the tests); the Debian headers serve
    # every target.
    ln -s /usr/include/boost "$staging/include/boost"
  )
  status=$?
  set -e
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    rm -rf "$staging"
    echo "setup: building the Windows libraries failed" >&2
    exit "$status"
  fi
  # Only a complete build takes the folder's name, so a later run never
  # mistakes a broken one for the cache.
  mv "$staging" "$prefix"
}

# True, with the versions set, when an earlier run built the libraries from
# versions the index still lists: the mirror need not be asked again.
cached_windows_deps() {
  for openssl_version in $(source_versions openssl); do
    for libxcrypt_version in $(source_versions libxcrypt); do
      [ -d "$(windows_deps_dir)" ] && return 0
    done
  done
  return 1
}

# Installs the packages, finds or builds the Windows libraries and builds the
# preset "windows".
windows_build() {
  install_windows_packages
  if ! cached_windows_deps; then
    openssl_version="$(source_version openssl)"
    libxcrypt_version="$(source_version libxcrypt)"
  fi
  local deps
  deps="$(windows_deps_dir)"
  if [ -d "$deps" ]; then
    echo "setup: Windows libraries from $deps"
  else
    echo "setup: building the Windows libraries into $deps"
    local start=$SECONDS
    mkdir -p "$(dirname "$deps")"
    build_windows_deps "$deps"
    echo "setup: Windows libraries built in $((SECONDS - start)) s"
  fi
  cd "$root"
  KELVANE_WINDOWS_DEPS_DIR="$deps" cmake --preset windows
  cmake --build --preset windows
}

# Now and then Wine fails to start a test program at all: the case fails in
# a hundredth of a second without a line of output, and passes when run
# again. Such a case gets one more try; ctest's log still shows the failed
# one, and a case that fails twice fails the suite.
windows() {
  windows_build
  ctest --preset windows --repeat until-pass:2
}

# The zip of the installation folder and the installer, made by CPack from the
# install rules (cmake/KelvaneInstallWindows.cmake).
windows_package() {
  windows_build
  local out="$root/build/windows-package"
  rm -rf "$out"
  cpack --config "$root/build/windows/CPackConfig.cmake" -B "$out"
  # CPack leaves its staging folders beside the packages.
  rm -rf "$out/_CPack_Packages"
  echo "setup: Windows packages"
  ls -1 "$out"/*.zip "$out"/*.exe
}

case "${1:-}" in
  install)
    install_packages
    install_windows_packages
    ;;
  build) build "${2:-}" ;;
  demo)
    install_packages
    build demo
    exec "$here/demo.sh" "$root/build/demo"
    ;;
  package)
    install_packages
    package
    ;;
  test)
    install_packages
    build asan
    cd "$root"
    ctest --preset asan
    windows
    ;;
  windows) windows ;;
  windows-package) windows_package ;;
  *) echo "usage: $0 install|build [preset]|demo|package|test|windows|windows-package" >&2; exit 2 ;;
esac
