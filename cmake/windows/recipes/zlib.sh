# zlib, as the static libz.a that pkg-config's "zlib" names. Debian's source has no Windows
# resource file, so only the static library is built.
package=zlib
version=1:1.2.13.dfsg-1
needs=()

build() {
  cmake -G Ninja -S . -B _build --toolchain "$KESTRUNE_WINDOWS_TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_COMPILER_LAUNCHER="$launcher"
  cmake --build _build -j "$JOBS" --target zlibstatic
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp _build/libzlibstatic.a "$prefix/lib/libz.a"
  cp zlib.h _build/zconf.h "$prefix/include/"
  cp _build/zlib.pc "$prefix/lib/pkgconfig/"
}
