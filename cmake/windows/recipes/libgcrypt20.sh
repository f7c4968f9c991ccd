# libgcrypt's ciphers, for the AES-GCM-SIV Shadowsocks methods. The files of settings that the
# library reads as it starts, whether to run in FIPS mode and which processor features not to use,
# are named by folders of Linux, which on Windows, having no drive, name folders of the current
# drive that any user may make: another user of the machine could turn FIPS mode on in the core,
# which the helper service runs as the system's account, or its use of the processor's AES
# instructions off. Nothing on Windows needs them, so the library is built to look for none.
package=libgcrypt20
version=1.10.1-3+deb12u1
needs=(libgpg-error)

build() {
  sed -i -e 's|"/etc/gcrypt/[a-z_.]*"|""|' -e 's|"/proc/[a-z_/]*"|""|' \
    src/fips.c src/hwfeatures.c random/random.c
  configure_cross --disable-dependency-tracking --disable-doc --with-libgpg-error-prefix="$prefix"
  # A static libgcrypt needs what it was built on after it.
  sed -i 's/^Libs: .*/& -lgpg-error -lws2_32/' "$prefix/lib/pkgconfig/libgcrypt.pc"
}
