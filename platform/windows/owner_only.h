// Security for what only the current user may reach: files, folders and pipes.
#pragma once

#include "platform/windows/system_headers.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::platform {

// The text form of a SID of this process's token: its user (TokenUser), or the owner that it gives
// what it makes (TokenOwner).
Result<std::wstring> OwnSid(TOKEN_INFORMATION_CLASS which);
// The same of the user of another process, as this process may query it.
Result<std::wstring> UserSidOf(DWORD process);

// Whether an account, in the words of a list's text, which name some accounts by short names of
// their own, is the one whose SID `sid` gives in its text form, as IsUser asks. Never where that is
// no SID.
std::function<bool(std::string_view)> IsAccount(const std::wstring& sid);

// A protected access list that grants the current user, and nobody else but the system's account,
// everything, as Windows' own folders of a user's profile do: the core that the helper service
// starts runs as that account and reads what the app wrote for it. Children of a folder inherit
// it. The attributes live for the whole process.
Result<SECURITY_ATTRIBUTES*> OwnerOnlyAttributes(bool folder);

// The text form of a descriptor's access list, and of the list of the file or folder at `path`;
// nothing where there is none to be read.
std::optional<std::string> AccessListText(PSECURITY_DESCRIPTOR descriptor);
std::optional<std::string> AccessListOf(const std::filesystem::path& path);
// And of an entry that is held open with READ_CONTROL.
std::optional<std::string> AccessListOfEntry(HANDLE entry);

// The same for a file or folder that this process makes in `parent`, but made for the account that
// OwnerOnlyAccount gives: in a process of the system's account, as the core that the helper service
// starts, the user of the folder where this version made it for him, so that what that core makes
// in the support folder stays its user's as the folder is.
Result<SECURITY_ATTRIBUTES*> OwnerOnlyAttributesIn(const std::filesystem::path& parent,
                                                   bool folder);

}  // namespace kestrune::platform
