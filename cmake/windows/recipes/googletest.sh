# GoogleTest and GoogleMock, for the tests.
package=googletest
version=1.12.1-0.2
needs=()

build() {
  cmake_cross -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}
