#include "server/soft/platform/error_text.hpp"

#include <cctype>
#include <cstring>
#include <system_error>

namespace wstest::server::platform {
namespace {

// The log reads the same on every platform: the C library of Windows words some errors
// otherwise and knows no text at all for the socket errors, so the service carries the
// wording of the POSIX systems' C library for the errors it can meet.
const char* posixWording(std::errc e) {
  switch (e) {
    case std::errc::address_family_not_supported: return "address family not supported by protocol";
    case std::errc::address_in_use: return "address already in use";
    case std::errc::address_not_available: return "cannot assign requested address";
    case std::errc::bad_file_descriptor: return "bad file descriptor";
    case std::errc::broken_pipe: return "broken pipe";
    case std::errc::connection_aborted: return "software caused connection abort";
    case std::errc::connection_refused: return "connection refused";
    case std::errc::connection_reset: return "connection reset by peer";
    case std::errc::device_or_resource_busy: return "device or resource busy";
    case std::errc::directory_not_empty: return "directory not empty";
    case std::errc::file_exists: return "file exists";
    case std::errc::file_too_large: return "file too large";
    case std::errc::filename_too_long: return "file name too long";
    case std::errc::host_unreachable: return "no route to host";
    case std::errc::interrupted: return "interrupted system call";
    case std::errc::invalid_argument: return "invalid argument";
    case std::errc::io_error: return "input/output error";
    case std::errc::is_a_directory: return "is a directory";
    case std::errc::network_down: return "network is down";
    case std::errc::network_unreachable: return "network is unreachable";
    case std::errc::no_buffer_space: return "no buffer space available";
    case std::errc::no_space_on_device: return "no space left on device";
    case std::errc::no_such_file_or_directory: return "no such file or directory";
    case std::errc::not_a_directory: return "not a directory";
    case std::errc::not_connected: return "transport endpoint is not connected";
    case std::errc::not_enough_memory: return "cannot allocate memory";
    case std::errc::operation_not_permitted: return "operation not permitted";
    case std::errc::operation_not_supported: return "operation not supported";
    case std::errc::permission_denied: return "permission denied";
    case std::errc::read_only_file_system: return "read-only file system";
    case std::errc::resource_unavailable_try_again: return "resource temporarily unavailable";
    case std::errc::timed_out: return "connection timed out";
    case std::errc::too_many_files_open: return "too many open files";
    default: return nullptr;
  }
}

}  // namespace

std::string errnoText(int err) {
  if (const char* text = posixWording(static_cast<std::errc>(err))) return text;
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A system error code is a Windows error here (GetLastError, WSAGetLastError): worded by the
// error number it stands for, where there is one.
std::string errnoText(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec.message();
  const boost::system::error_condition cond = ec.default_error_condition();
  if (cond.category() == boost::system::generic_category()) {
    if (const char* text = posixWording(static_cast<std::errc>(cond.value()))) return text;
  }
  return ec.message();
}

}  // namespace wstest::server::platform
