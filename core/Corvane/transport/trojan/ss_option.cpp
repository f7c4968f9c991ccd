#include "core/Corvane/transport/trojan/ss_option.h"

namespace kestrune::trojan {

Result<shadowsocks::CipherPtr> SSOption::Parse() const {
  if (!enabled) return nullptr;
  if (password.empty()) return Fail("empty password");
  return shadowsocks::PickCipher(method.empty() ? "AES-128-GCM" : method, {}, password);
}

void SSOption::Describe(FieldTable<SSOption>& field) {
  field("enabled", &SSOption::enabled);
  field("method", &SSOption::method);
  field("password", &SSOption::password, kSecret);
}

}  // namespace kestrune::trojan
