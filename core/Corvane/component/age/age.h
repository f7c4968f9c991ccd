// Configurations and provider lists that may be encrypted with age.
#pragma once

#include <string>
#include <vector>

#include "core/wire/age/identity.h"

namespace kestrune::age {

// Data that begins as an armoured age file is decrypted with the identities in the texts. Any other
// comes back as it is.
Result<std::string> DecryptBytes(std::string_view data,
                                 const std::vector<std::string>& identity_texts);

}  // namespace kestrune::age
