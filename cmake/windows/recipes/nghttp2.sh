# nghttp2's HTTP/2 library alone; its consumers define NGHTTP2_STATICLIB.
package=nghttp2
version=1.52.0-1+deb12u3
needs=()

build() {
  cmake_cross -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DBUILD_TESTING=OFF
}
