# Qt's core, GUI, widgets, network and test modules, with Debian's Qt tools of the same version
# standing in for the host tools. Qt's own copies of zlib, PNG, JPEG, FreeType, HarfBuzz and PCRE2
# are linked in; TLS goes through Schannel.
package=qt6-base
version=6.4.2+dfsg-10
needs=()

build() {
  cmake -G Ninja -S . -B _build --toolchain "$KESTRUNE_WINDOWS_TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DQT_USE_CCACHE=ON \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_androiddeployqt=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_zstd=OFF -DFEATURE_openssl=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF
  cmake --build _build -j "${QT_JOBS:-$JOBS}"
  cmake --install _build
}
