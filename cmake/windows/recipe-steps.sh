# What the recipes share: fetching and unpacking a source package, and building it with CMake or
# with a configure script for the Windows target. Sourced by build-libraries in a subshell.
triple=x86_64-w64-mingw32
prefix=$KESTRUNE_WINDOWS_PREFIX
launcher=$(command -v ccache || true)

export CC="$launcher $triple-gcc-posix" CXX="$launcher $triple-g++-posix"
export AR=$triple-gcc-ar-posix RANLIB=$triple-gcc-ranlib-posix NM=$triple-gcc-nm-posix
export STRIP=$triple-strip WINDRES=$triple-windres RC=$triple-windres DLLTOOL=$triple-dlltool
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:$prefix/share/pkgconfig PKG_CONFIG_PATH=
export CFLAGS="-O2" CXXFLAGS="-O2" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"

# Downloads PACKAGE=VERSION once into the cache and unpacks it, with Debian's patches applied, as
# WORK/source.
fetch_source() {
  local package=$1 version=$2 work=$3 dsc
  local folder=$KESTRUNE_WINDOWS_CACHE/src/$package
  dsc=$folder/${package}_${version#*:}.dsc
  if [ ! -e "$dsc" ]; then
    mkdir -p "$folder"
    (cd "$folder" && apt-get source --download-only "$package=$version")
  fi
  mkdir -p "$work"
  dpkg-source --no-check -x "$dsc" "$work/source"
}

# Downloads the binary package PACKAGE=VERSION once and unpacks its files as WORK/source.
fetch_binary() {
  local package=$1 version=$2 work=$3
  local folder=$KESTRUNE_WINDOWS_CACHE/src/$package
  local deb=("$folder/${package}_${version#*:}"_*.deb)
  if [ ! -e "${deb[0]}" ]; then
    mkdir -p "$folder"
    (cd "$folder" && apt-get download "$package=$version")
    deb=("$folder/${package}_${version#*:}"_*.deb)
  fi
  mkdir -p "$work"
  dpkg-deb -x "${deb[0]}" "$work/source"
}

# Configures, builds and installs the CMake project in the current folder as static libraries.
cmake_cross() {
  cmake -G Ninja -S . -B _build --toolchain "$KESTRUNE_WINDOWS_TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
    -DCMAKE_POLICY_DEFAULT_CMP0069=NEW "$@"
  cmake --build _build -j "$JOBS"
  cmake --install _build
}

# The same for a configure script, made first where the source has none.
configure_cross() {
  [ -x configure ] || autoreconf -fi
  ./configure --host=$triple --prefix="$prefix" --enable-static --disable-shared "$@"
  make -j "$JOBS"
  make install
}
