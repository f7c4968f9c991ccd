/*
 * Decrypts armoured data with the identities gathered from all the given texts, and passes other
 * data through.
 */
#include "core/Corvane/component/age/age.h"

#include "core/wire/age/decrypt.h"

namespace kestrune::age {

Result<std::string> DecryptBytes(std::string_view data,
                                 const std::vector<std::string>& identity_texts) {
  // Checked before the identities are parsed, so a malformed identity is no error for plain data.
  if (!IsArmored(data)) return std::string(data);
  std::vector<Identity> identities;
  for (const std::string& text : identity_texts) {
    const std::vector<Identity> parsed = TRY(ParseIdentities(text));
    identities.insert(identities.end(), parsed.begin(), parsed.end());
  }
  const Bytes file = TRY(Unarmor(data));
  return Decrypt(file, identities);
}

}  // namespace kestrune::age
