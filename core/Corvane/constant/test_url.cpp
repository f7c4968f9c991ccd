/*
 * Holds one process-wide URL, starting from the built-in default.
 */
#include "core/Corvane/constant/test_url.h"

#include "base/outside_defaults.h"
#include "core/Corvane/common/typed_value.h"

namespace kestrune {
namespace {

// Never deleted, so tasks still running at exit can read it.
TypedValue<std::string>& Current() {
  static auto* const url = new TypedValue<std::string>(outside::kTestUrl);
  return *url;
}

}  // namespace

std::string DefaultTestURL() { return Current().Load(); }
void SetDefaultTestURL(std::string url) { Current().Store(std::move(url)); }

}  // namespace kestrune
