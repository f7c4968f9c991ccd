// The way down to a file in the support folder of a core that the helper service starts as the
// system's account. That folder is its user's, who may put a junction or a link in place of any
// folder or file in it, and so have the system write what he chooses wherever he points it, or
// read him what he may not. So such a process holds each folder from the top down, as the entry
// that it is, refusing any that leads elsewhere, and keeps every one of them held, so that none
// can be moved away for another, while it works in the last. A user's own process follows links as
// ever: they are his own. The walk goes through `WayEntry`, which the file system answers and a
// test plays.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace kestrune::platform {

// A folder, held from the look at what it is until it is let go.
class WayEntry {
 public:
  virtual ~WayEntry() = default;
  // A junction, a link or any other reparse point.
  virtual bool IsLink() const = 0;
  // The entry of that name in this folder, held; where there is none, it is made as a folder
  // first if `make`, and otherwise the call fails.
  virtual Result<std::unique_ptr<WayEntry>> Open(const std::string& name, bool make) = 0;
  // For errors.
  virtual std::string Path() const = 0;
};

using HeldWay = std::vector<std::unique_ptr<WayEntry>>;
using OpenTop = std::function<Result<std::unique_ptr<WayEntry>>()>;

// Whether a process whose user is `own`, as "S-1-5-...", follows no link in the support folder:
// the system's account.
bool FollowsNoLinks(std::string_view own);

// In a process that FollowsNoLinks: `top` and each of `names` below it, one in the other, held and
// in that order; fails with kErrLinkOnTheWay at the first that is a link, letting all go. Nothing
// is opened in any other process.
Result<HeldWay> HoldWay(std::string_view own, const OpenTop& top,
                        const std::vector<std::string>& names, bool make);

}  // namespace kestrune::platform
