#include "platform/windows_text/system_codes.h"

#include <utility>

namespace kestrune::platform {
namespace {

// From winerror.h and winsock2.h.
constexpr std::pair<unsigned long, std::errc> kCodes[] = {
    {2, std::errc::no_such_file_or_directory},           // ERROR_FILE_NOT_FOUND
    {3, std::errc::no_such_file_or_directory},           // ERROR_PATH_NOT_FOUND
    {4, std::errc::too_many_files_open},                 // ERROR_TOO_MANY_OPEN_FILES
    {5, std::errc::permission_denied},                   // ERROR_ACCESS_DENIED
    {8, std::errc::not_enough_memory},                   // ERROR_NOT_ENOUGH_MEMORY
    {14, std::errc::not_enough_memory},                  // ERROR_OUTOFMEMORY
    {15, std::errc::no_such_file_or_directory},          // ERROR_INVALID_DRIVE
    {32, std::errc::permission_denied},                  // ERROR_SHARING_VIOLATION
    {33, std::errc::permission_denied},                  // ERROR_LOCK_VIOLATION
    {39, std::errc::no_space_on_device},                 // ERROR_HANDLE_DISK_FULL
    {50, std::errc::not_supported},                      // ERROR_NOT_SUPPORTED
    {53, std::errc::no_such_file_or_directory},          // ERROR_BAD_NETPATH
    {80, std::errc::file_exists},                        // ERROR_FILE_EXISTS
    {87, std::errc::invalid_argument},                   // ERROR_INVALID_PARAMETER
    {109, std::errc::broken_pipe},                       // ERROR_BROKEN_PIPE
    {112, std::errc::no_space_on_device},                // ERROR_DISK_FULL
    {121, std::errc::timed_out},                         // ERROR_SEM_TIMEOUT
    {123, std::errc::invalid_argument},                  // ERROR_INVALID_NAME
    {145, std::errc::directory_not_empty},               // ERROR_DIR_NOT_EMPTY
    {161, std::errc::no_such_file_or_directory},         // ERROR_BAD_PATHNAME
    {183, std::errc::file_exists},                       // ERROR_ALREADY_EXISTS
    {206, std::errc::filename_too_long},                 // ERROR_FILENAME_EXCED_RANGE
    {231, std::errc::device_or_resource_busy},           // ERROR_PIPE_BUSY
    {232, std::errc::broken_pipe},                       // ERROR_NO_DATA
    {233, std::errc::broken_pipe},                       // ERROR_PIPE_NOT_CONNECTED
    {267, std::errc::not_a_directory},                   // ERROR_DIRECTORY
    {1460, std::errc::timed_out},                        // ERROR_TIMEOUT
    {10004, std::errc::interrupted},                     // WSAEINTR
    {10013, std::errc::permission_denied},               // WSAEACCES
    {10022, std::errc::invalid_argument},                // WSAEINVAL
    {10024, std::errc::too_many_files_open},             // WSAEMFILE
    {10035, std::errc::operation_would_block},           // WSAEWOULDBLOCK
    {10036, std::errc::operation_in_progress},           // WSAEINPROGRESS
    {10037, std::errc::connection_already_in_progress},  // WSAEALREADY
    {10040, std::errc::message_size},                    // WSAEMSGSIZE
    {10045, std::errc::operation_not_supported},         // WSAEOPNOTSUPP
    {10047, std::errc::address_family_not_supported},    // WSAEAFNOSUPPORT
    {10048, std::errc::address_in_use},                  // WSAEADDRINUSE
    {10049, std::errc::address_not_available},           // WSAEADDRNOTAVAIL
    {10050, std::errc::network_down},                    // WSAENETDOWN
    {10051, std::errc::network_unreachable},             // WSAENETUNREACH
    {10052, std::errc::network_reset},                   // WSAENETRESET
    {10053, std::errc::connection_aborted},              // WSAECONNABORTED
    {10054, std::errc::connection_reset},                // WSAECONNRESET
    {10055, std::errc::no_buffer_space},                 // WSAENOBUFS
    {10056, std::errc::already_connected},               // WSAEISCONN
    {10057, std::errc::not_connected},                   // WSAENOTCONN
    {10058, std::errc::broken_pipe},                     // WSAESHUTDOWN
    {10060, std::errc::timed_out},                       // WSAETIMEDOUT
    {10061, std::errc::connection_refused},              // WSAECONNREFUSED
    {10065, std::errc::host_unreachable},                // WSAEHOSTUNREACH
};

}  // namespace

std::error_code WindowsErrorCode(unsigned long code) {
  for (const auto& [number, condition] : kCodes) {
    if (number == code) return std::make_error_code(condition);
  }
  return {static_cast<int>(code), std::system_category()};
}

}  // namespace kestrune::platform
