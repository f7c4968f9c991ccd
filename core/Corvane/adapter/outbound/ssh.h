// The SSH adapter: each connection is a forwarded TCP channel on one SSH connection that all of
// them share, made again after it ends. It carries no datagrams.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct SshOption : ServerOption {
  std::string username;
  std::string password;
  // The key itself when the text holds "PRIVATE KEY", else the path of its file.
  std::string private_key;
  std::string private_key_passphrase;
  // Authorized-keys lines of the keys that the server may show.
  std::vector<std::string> host_key;
  std::vector<std::string> host_key_algorithms;

  static void Describe(FieldTable<SshOption>& field);
};

Result<BasePtr> NewSsh(const SshOption& option);

}  // namespace kestrune::outbound
