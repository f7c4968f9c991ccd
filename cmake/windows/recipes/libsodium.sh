# libsodium; its consumers define SODIUM_STATIC.
package=libsodium
version=1.0.18-1+deb12u1
needs=()

build() {
  configure_cross --disable-dependency-tracking
}
