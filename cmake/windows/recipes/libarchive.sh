# libarchive, the one library built as a DLL: the core loads it only when it reads an archive.
# zlib and zstd are linked into it.
package=libarchive
version=3.6.2-1+deb12u5
needs=(zlib libzstd)

build() {
  autoreconf -fi
  # libtool would refuse to put the static zlib and zstd into a DLL.
  lt_cv_deplibs_check_method=pass_all ./configure --host=$triple --prefix="$prefix" --enable-shared --disable-static \
    --disable-bsdtar --disable-bsdcpio --disable-bsdcat --disable-acl --disable-xattr \
    --without-openssl --without-lzma --without-lzo2 --without-lz4 --without-bz2lib \
    --without-libb2 --without-xml2 --without-expat --without-cng --without-iconv \
    --with-zlib --with-zstd LDFLAGS="$LDFLAGS -static-libgcc"
  make -j "$JOBS"
  make install
}
