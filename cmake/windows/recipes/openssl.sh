# OpenSSL's libcrypto and libssl. The newest security revision's files are not served; this one is.
# The folders where the library looks for its configuration, for roots to trust and for modules
# are the one that Windows keeps for it, which only an administrator may write. A folder of the
# building machine would name, on the user's, one of the current drive that anyone may make: the
# core would trust its roots, and its configuration could load a library into the core, which the
# helper service runs as the system's account.
package=openssl
version=3.0.17-1~deb12u2
needs=()

build() {
  CC=$triple-gcc-posix ./Configure mingw64 no-shared no-tests no-module \
    --prefix="$prefix" --libdir=lib
  # Configure takes a folder that starts with a drive for one below the prefix.
  sed -i -e 's|^OPENSSLDIR=.*|OPENSSLDIR=C:/Program Files/Common Files/SSL|' \
    -e 's|^ENGINESDIR=.*|ENGINESDIR=$(OPENSSLDIR)/engines-3|' \
    -e 's|^MODULESDIR=.*|MODULESDIR=$(OPENSSLDIR)/ossl-modules|' Makefile
  make -j "$JOBS" build_libs
  make install_dev
}
