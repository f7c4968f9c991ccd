# libgcrypt's ciphers, for the AES-GCM-SIV Shadowsocks methods.
package=libgcrypt20
version=1.10.1-3+deb12u1
needs=(libgpg-error)

build() {
  configure_cross --disable-dependency-tracking --disable-doc --with-libgpg-error-prefix="$prefix"
  # A static libgcrypt needs what it was built on after it.
  sed -i 's/^Libs: .*/& -lgpg-error -lws2_32/' "$prefix/lib/pkgconfig/libgcrypt.pc"
}
