# tl::expected, headers alone, from Debian's binary package.
package=libexpected-dev
version=1.0.0~dfsg-3
kind=binary
needs=()

build() {
  mkdir -p "$prefix/include"
  cp -r usr/include/tl "$prefix/include/"
}
