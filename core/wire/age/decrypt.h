// Decryption of files in the age format (age-encryption.org/v1). No plaintext is given unless the
// whole file is genuine.
#pragma once

#include <string>

#include "core/wire/age/identity.h"

namespace kestrune::age {

// Whether the text begins as an ASCII-armoured file does.
bool IsArmored(std::string_view text);
// The file inside the armour.
Result<Bytes> Unarmor(std::string_view text);

Result<std::string> Decrypt(ByteView file, const std::vector<Identity>& identities);

}  // namespace kestrune::age
