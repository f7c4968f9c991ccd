// A Shadowsocks cipher between the carrier and Trojan, as client and server configure it.
#pragma once

#include "base/record.h"
#include "core/Corvane/transport/shadowsocks/cipher.h"

namespace kestrune::trojan {

struct SSOption {
  bool enabled = false;
  std::string method;
  std::string password;

  // Null when it is off.
  Result<shadowsocks::CipherPtr> Parse() const;
  static void Describe(FieldTable<SSOption>& field);
};

}  // namespace kestrune::trojan
