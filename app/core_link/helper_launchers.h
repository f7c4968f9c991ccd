// Starting the core through the helper service, which gives it the rights that TUN mode needs, and
// the launcher that the app uses: through the helper when it answers, with a direct start where the
// helper could not start the core, and directly otherwise. UI thread only.
#pragma once

#include "app/core_link/core_launcher.h"
#include "app/core_link/helper_client.h"

namespace kestrune::app {

// Its sessions' exited() follows the process that the helper reported.
std::unique_ptr<CoreLauncher> makeHelperCoreLauncher(WindowsHelperClient& client);

// The helper's start, and the direct launcher's when the helper fails with "coreVerificationFailed"
// or "processLaunchFailed".
std::unique_ptr<CoreLauncher> makeFallbackCoreLauncher(std::unique_ptr<CoreLauncher> helper,
                                                       std::unique_ptr<CoreLauncher> direct);

// Pings the helper at every start: a ready one gives the fallback launcher, anything else the
// direct one.
std::unique_ptr<CoreLauncher> makeChoosingCoreLauncher(WindowsHelperClient& client,
                                                       const QString& coreProgram);

// How a failure of the helper launcher reads, and its exception where it has one.
inline constexpr ErrorCode kErrHelperStart{"helper start failed"};
std::optional<WindowsHelperException> helperExceptionOf(const Error& error);

}  // namespace kestrune::app
