# libssh2's client on OpenSSL, for the SSH proxy. The newest security revision's files are not
# served; this one is.
package=libssh2
version=1.10.0-3
needs=(openssl zlib)

build() {
  cmake_cross -DCRYPTO_BACKEND=OpenSSL -DENABLE_ZLIB_COMPRESSION=ON -DBUILD_EXAMPLES=OFF \
    -DBUILD_TESTING=OFF -DOPENSSL_ROOT_DIR="$prefix"
  # A static libssh2 needs what it was built on after it.
  sed -i 's/^Libs: .*/& -lcrypto -lz -lws2_32 -lcrypt32/' "$prefix/lib/pkgconfig/libssh2.pc"
}
