# fmt, the formatting library.
package=fmtlib
version=9.1.0+ds1-2
needs=()

build() {
  cmake_cross -DFMT_TEST=OFF -DFMT_DOC=OFF
}
