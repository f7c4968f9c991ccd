# libmaxminddb, the reader of country and ASN databases.
package=libmaxminddb
version=1.7.1-1
needs=()

build() {
  cmake_cross -DBUILD_TESTING=OFF
}
