# zbar, the QR code reader, alone: no video, no windows, no bindings. MinGW has no iconv, so
# zbar gets a small one of ours on Windows' own code page conversions.
package=zbar
version=0.23.92-7+deb12u1
needs=()

build() {
  local iconv=$KESTRUNE_WINDOWS_TOOLCHAIN
  iconv=$(dirname "$iconv")/iconv
  mkdir -p "$prefix/include" "$prefix/lib"
  $CC -O2 -c "$iconv/iconv.c" -I"$iconv" -o iconv.o
  $AR rcs "$prefix/lib/libiconv.a" iconv.o
  cp "$iconv/iconv.h" "$prefix/include/"
  autoreconf -fi
  am_cv_func_iconv=yes am_cv_lib_iconv=yes LIBS="-liconv" configure_cross \
    --disable-dependency-tracking --disable-video --disable-doc --without-x --without-xshm \
    --without-xv --without-jpeg --without-imagemagick --without-graphicsmagick --without-gtk \
    --without-qt --without-python --without-java --without-dbus --disable-nls
  sed -i 's|^Libs: .*|& -liconv|' "$prefix/lib/pkgconfig/zbar.pc"
}
