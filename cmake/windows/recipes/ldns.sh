# ldns, for DNS messages, on OpenSSL's libcrypto.
package=ldns
version=1.8.3-1
needs=(openssl)

build() {
  # Its public network header uses socklen_t without Winsock's header.
  sed -i 's|^@include_sys_socket_h@$|&\n#include <winsock2.h>\n#include <ws2tcpip.h>|' ldns/net.h.in
  # Static libcrypto needs Winsock before configure learns that ldns does; a getaddrinfo found
  # through it must still send configure down its Winsock path.
  ac_cv_func_getaddrinfo=no LIBS="-lcrypto -lws2_32 -lcrypt32" configure_cross \
    --with-ssl="$prefix" --without-drill --without-examples --without-pyldns --without-pyldnsx \
    --disable-dane-verify --disable-gost
  # Its pkg-config file leaves out that the static library needs libcrypto after it.
  sed -i 's|^Requires:.*|Requires.private: libcrypto|' "$prefix/lib/pkgconfig/ldns.pc"
}
