// Security for what only the current user may reach: files, folders and pipes.
#pragma once

#include "platform/windows/system_headers.h"

#include <string>

#include "base/result.h"

namespace kestrune::platform {

// The text form of a SID of this process's token: its user (TokenUser), or the owner that it gives
// what it makes (TokenOwner).
Result<std::wstring> OwnSid(TOKEN_INFORMATION_CLASS which);

// A protected access list that grants the current user, and nobody else but the system's account,
// everything, as Windows' own folders of a user's profile do: the core that the helper service
// starts runs as that account and reads what the app wrote for it. Children of a folder inherit
// it. The attributes live for the whole process.
Result<SECURITY_ATTRIBUTES*> OwnerOnlyAttributes(bool folder);

}  // namespace kestrune::platform
