# nghttp2's HTTP/2 library alone; its consumers define NGHTTP2_STATICLIB.
package=nghttp2
version=1.52.0-1+deb12u3
needs=()

build() {
  # With both clocks found, its time source calls a fallback that it left out: GetTickCount64 alone
  # is used.
  cmake_cross -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DBUILD_TESTING=OFF -DHAVE_CLOCK_GETTIME=0
}
