// Access lists in the text form that Windows gives of a security descriptor, as
// "D:P(A;OICI;FA;;;S-1-5-21-...)". What this version makes for the current user alone grants the
// system's account as well, which the core that the helper service starts runs as; what an earlier
// version made granted the user alone, and MakeFolders keeps a folder that exists as it is. The
// walk that renews such a folder goes through `AccessEntry`, which the file system answers and a
// test plays.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace kestrune::platform {

// Whether an account, in the words of a list's text, is the current user.
using IsUser = std::function<bool(std::string_view)>;

// The list `access` with the system's account ("SY") granted, after each of the user's entries,
// the same as that entry grants the user, with the same inheritance: where a folder's own entry
// becomes so, what it holds inherits the same. Nothing where the list is not one that grants the
// user alone: a list that grants the system's account already, grants anyone else, denies anything
// or is not there is left as it is.
std::optional<std::string> WithSystemAccount(std::string_view access, const IsUser& is_user);

// The account that what a process makes owner-only in a folder is made for, beside the system's
// account, given the process's user as "S-1-5-..." and the folder's list: that user, but for the
// system's account ("S-1-5-18"), which the core that the helper service starts runs as, the user
// whom the folder's list lets in beside it, where it is a list that MakeFolders makes or that a
// folder made in such a one inherits. So what that core makes in the support folder lets in the
// same as the folder, and the app, and a core that it starts itself, may still reach it.
std::string OwnerOnlyAccount(std::string_view own, std::string_view folder_access);

// Whether a process of the account `own` takes as its home the folder of the list `home_access`,
// which the app at the other end of its pipe names. The app is its user's to shape, so a process
// of the system's account, as the core that the helper service starts, takes only a folder that
// MakeFolders made for that app's user, whom `is_app_user` knows, or that a folder made in such a
// one inherits: elsewhere it would write what it downloads into a folder of the system's or read
// another user's files and give them back. Fails with kErrNotTheAppsHome. A process of any other
// account takes any folder.
Status TakesHome(std::string_view own, std::string_view home_access, const IsUser& is_app_user);

// A file, a folder or a link, held from the look at what it is until it is let go, so that nobody
// can move another entry into its place meanwhile.
class AccessEntry {
 public:
  virtual ~AccessEntry() = default;
  // A link, a junction or any other reparse point, whose list is its own and whose target is not
  // entered.
  virtual bool IsLink() const = 0;
  virtual bool IsFolder() const = 0;
  // Its list in the text form; nothing where it can't be read.
  virtual std::optional<std::string> Access() = 0;
  // Of this entry alone: nothing that a folder holds is changed.
  virtual Status SetAccess(const std::string& access) = 0;
  // The names in a folder, and one of them held; null where it has gone meanwhile, or the user may
  // not change its list, as he may that of everything made for him alone.
  virtual Result<std::vector<std::string>> Names() = 0;
  virtual Result<std::unique_ptr<AccessEntry>> Open(const std::string& name) = 0;
};

// Gives `folder` and everything in it whose list grants the user alone the system's account too,
// what a folder holds before the folder, entering no link. A folder whose own list needs nothing
// was renewed before, or made so, and is not walked.
Status GrantSystemAccount(AccessEntry& folder, const IsUser& is_user);

}  // namespace kestrune::platform
