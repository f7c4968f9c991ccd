// What a program asks of the system about its own process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune::platform {

// For a server, first thing: a write to a pipe that nobody reads fails instead of ending the
// process, libraries take file names to be UTF-8, as many sockets may be open as the system
// allows, and large blocks go back to the system once freed.
void PrepareServerProcess();

// First thing in every program: libraries that it loads later come from its own folder and the
// system's, never from the working folder or the search path, where anybody may have put a file of
// the same name. The server's preparation includes this.
void RestrictLibrarySearch();

// Whether the TLS library reads its configuration file, once, at its first use. The file can load
// modules into the process and change what TLS accepts. On Linux it is the system's own, which only
// an administrator may write. On Windows the library names a folder of drive C:, which anybody may
// make where the system lies on another drive: there every program that links the library reads
// none, settled before its main, and nothing of ours needs one.
bool ReadsTlsLibraryConfiguration();

// Gives the memory that the allocator holds unused back to the system.
void ReleaseFreeMemory();

// In bytes.
Result<uint64_t> ResidentMemory();
// Of the pages that the `size` bytes from `begin` lie in, the bytes that are in memory now.
Result<uint64_t> ResidentMemoryIn(const void* begin, size_t size);

// What the allocator's heaps hold, in bytes: the blocks that the program has and has not given
// back. Beside the resident memory it tells a leak from memory that the allocator keeps.
struct HeapUsage {
  uint64_t in_use = 0;
  uint64_t free = 0;
};
HeapUsage HeapStatistics();

// How many bytes a block that malloc gave can hold, which may be more than were asked for.
size_t UsableSize(void* block);

// The name of the system the program was built for, in lower case: "windows", "linux".
std::string_view SystemName();

// Those after the program's name.
std::vector<std::string> OwnArguments();

// Runs `program` in this process's stead, with the same arguments, environment and standard
// streams. It only returns with a failure.
Error RestartAs(const std::filesystem::path& program);

// What this program was built for, as release packages name it: "linux-amd64-v1".
std::string BuildTarget();
// What the file name of a program ends in.
std::string_view ProgramSuffix();

// Needs the right to do so.
Status SetSystemTime(std::chrono::system_clock::time_point time);

// The processors that this process may run on.
size_t ProcessorCount();

// Whether a sanitizer watches memory, in which case pools should not hide frees from it.
bool IsMemoryChecked();

// Reads the standard input to its end, byte for byte.
Result<std::string> ReadInput();

// Writes the whole text to the standard output in one call, past the C library's buffer and its
// lock, so that threads that print at once don't queue behind each other. Gives up on an error.
void WriteOutput(std::string_view text);

// Calls `asked` on a thread of its own, in place of ending the process, the first time that the
// process is asked to end: on Linux by SIGTERM or SIGINT, as a parent, a service manager or the
// system as it shuts down asks. The same signal again ends it at once. Windows asks a program that
// has no window and a console of its own to end only by ending it.
void OnEndAsked(std::function<void()> asked);

// Ends the process without running destructors, which other threads may still be relying on. Output
// is flushed, and a sanitizer gets to look for leaks.
[[noreturn]] void ExitNow(int status);

}  // namespace kestrune::platform
