# libgpg-error, the error codes and helpers that libgcrypt is built on.
package=libgpg-error
version=1.46-1
needs=()

build() {
  configure_cross --disable-dependency-tracking --disable-doc --disable-tests --disable-nls \
    --disable-languages --enable-install-gpg-error-config
}
