# OpenSSL's libcrypto and libssl. The newest security revision's files are not served; this one is.
package=openssl
version=3.0.17-1~deb12u2
needs=()

build() {
  CC=$triple-gcc-posix ./Configure mingw64 no-shared no-tests no-module \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl"
  make -j "$JOBS" build_libs
  make install_dev
}
