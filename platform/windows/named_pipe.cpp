/*
 * Passes the name unchanged to FullPipeName and returns its result or error.
 */
#include "platform/named_pipe.h"

#include "platform/windows_text/pipe_names.h"

namespace kestrune::platform {

Result<std::string> NamedPipePath(std::string_view name) { return FullPipeName(name); }

}  // namespace kestrune::platform
