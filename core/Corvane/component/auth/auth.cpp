/*
 * Checks users against a fixed table of passwords; listeners reach the current table through a
 * shared store, where it is replaced as a whole.
 */
#include "core/Corvane/component/auth/auth.h"

#include "core/wire/crypto/secret.h"

namespace kestrune::auth {

Authenticator::Authenticator(const std::vector<AuthUser>& users) {
  for (const auto& [user, pass] : users) {
    passwords_[user] = pass;
    // A name given twice is listed twice, though the map keeps one password for it.
    names_.push_back(user);
  }
}

bool Authenticator::Verify(std::string_view user, std::string_view pass) const {
  const auto found = passwords_.find(user);
  return found != passwords_.end() &&
         crypto::ConstantTimeEqual(AsBytes(found->second), AsBytes(pass));
}

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  return users.empty() ? nullptr : std::make_shared<const Authenticator>(users);
}

const AuthStorePtr& DefaultAuthStore() {
  // Never destroyed, so it stays usable while the process exits.
  static const auto* const store = new AuthStorePtr(std::make_shared<AuthStore>());
  return *store;
}

}  // namespace kestrune::auth
