# LZO, which the OpenVPN client needs to take apart what its server compressed.
package=lzo2
version=2.10-2
needs=()

build() {
  configure_cross --disable-dependency-tracking
}
