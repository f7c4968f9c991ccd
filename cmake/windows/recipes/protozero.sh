# protozero, headers alone, from Debian's binary package.
package=libprotozero-dev
version=1.7.1-1
kind=binary
needs=()

build() {
  mkdir -p "$prefix/include"
  cp -r usr/include/protozero "$prefix/include/"
}
