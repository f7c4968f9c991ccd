# libpsl, with the public suffix list of the build machine built in. MinGW has no iconv, which
# libpsl's conversion of Unicode names needs, so it is built without an IDN library: names reach it
# as punycode. Only the library is built; its command-line tool does not build for Windows.
package=libpsl
version=0.21.2-1
needs=()

build() {
  gtkdocize
  autoreconf -fi
  ./configure --host=$triple --prefix="$prefix" --enable-static --disable-shared \
    --disable-dependency-tracking --disable-gtk-doc --disable-man --disable-runtime \
    --enable-builtin --with-psl-file=/usr/share/publicsuffix/public_suffix_list.dat
  make -j "$JOBS" SUBDIRS="include src"
  make install SUBDIRS="include src"
}
