# libyaml; its consumers define YAML_DECLARE_STATIC.
package=libyaml
version=0.2.5-1
needs=()

build() {
  configure_cross
}
