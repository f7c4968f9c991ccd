# nettle's symmetric ciphers, for kcptun's packet ciphers; its public-key half, which needs GMP, is
# left out.
package=nettle
version=3.8.1-2
needs=()

build() {
  configure_cross --disable-dependency-tracking --disable-public-key --disable-documentation \
    --disable-openssl
}
