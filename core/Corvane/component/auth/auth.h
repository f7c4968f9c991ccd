// The users who may use a local listener. Any task may call these.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Corvane/common/typed_value.h"

namespace kestrune::auth {

struct AuthUser {
  std::string user;
  std::string pass;
};

class Authenticator {
 public:
  // Of two users with one name, the later one's password counts.
  explicit Authenticator(const std::vector<AuthUser>& users);

  bool Verify(std::string_view user, std::string_view pass) const;
  const std::vector<std::string>& Users() const { return names_; }

 private:
  std::map<std::string, std::string, std::less<>> passwords_;
  std::vector<std::string> names_;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Null, which asks nobody to log in, when there are no users.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// Where a listener finds its current users.
class AuthStore {
 public:
  explicit AuthStore(AuthenticatorPtr authenticator = nullptr) : held_(std::move(authenticator)) {}

  AuthenticatorPtr Authenticator() const { return held_.Load(); }
  void SetAuthenticator(AuthenticatorPtr authenticator) { held_.Store(std::move(authenticator)); }

 private:
  TypedValue<AuthenticatorPtr> held_;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// The users of the configuration's `authentication` list.
const AuthStorePtr& DefaultAuthStore();

}  // namespace kestrune::auth
