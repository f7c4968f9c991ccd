# libssh's client on OpenSSL; its consumers define LIBSSH_STATIC.
package=libssh
version=0.10.6-0+deb12u2
needs=(openssl zlib)

build() {
  cmake_cross -DWITH_EXAMPLES=OFF -DWITH_GSSAPI=OFF -DWITH_SERVER=OFF -DWITH_PCAP=OFF \
    -DWITH_NACL=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
    -DWITH_SYMBOL_VERSIONING=OFF -DOPENSSL_ROOT_DIR="$prefix"
  # A static libssh needs what it was built on after it.
  sed -i 's/^Libs: .*/& -lcrypto -lz -lws2_32 -liphlpapi -lcrypt32/' "$prefix/lib/pkgconfig/libssh.pc"
}
