/* What GLib gives on Windows for a Windows error: the system's English text
 * (FormatMessage, trailing line break removed) and the GIO error code.  The
 * table holds every error the simulated machine reports, and those the
 * service reports itself. */
#include "platform/kux-win32.h"

#ifndef G_OS_WIN32

namespace {

struct Message {
  DWORD code;
  const char *text;
};

constexpr Message kMessages[] = {
  { ERROR_SUCCESS, "The operation completed successfully." },
  { ERROR_INVALID_FUNCTION, "Incorrect function." },
  { ERROR_FILE_NOT_FOUND, "The system cannot find the file specified." },
  { ERROR_PATH_NOT_FOUND, "The system cannot find the path specified." },
  { ERROR_ACCESS_DENIED, "Access is denied." },
  { ERROR_INVALID_HANDLE, "The handle is invalid." },
  { ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command." },
  { 13, "The data is invalid." },
  { ERROR_NOT_READY, "The device is not ready." },
  { ERROR_BAD_COMMAND, "The device does not recognize the command." },
  { ERROR_CRC, "Data error (cyclic redundancy check)." },
  { ERROR_GEN_FAILURE, "A device attached to the system is not functioning." },
  { ERROR_NOT_SUPPORTED, "The request is not supported." },
  { ERROR_INVALID_PARAMETER, "The parameter is incorrect." },
  { ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired." },
  { ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small." },
  { ERROR_BUSY, "The requested resource is in use." },
  { ERROR_MORE_DATA, "More data is available." },
  { ERROR_NO_MORE_ITEMS, "No more data is available." },
  { ERROR_OPERATION_ABORTED,
    "The I/O operation has been aborted because of either a thread exit or an application request." },
  { ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state." },
  { ERROR_IO_PENDING, "Overlapped I/O operation is in progress." },
  { ERROR_DEVICE_NOT_CONNECTED, "The device is not connected." },
  { ERROR_TIMEOUT, "This operation returned because the timeout period expired." },
  { ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done." },
  { 1337, "The security ID structure is invalid." },
  { 1784, "The supplied user buffer is not valid for the requested operation." },
  { ERROR_NO_SUCH_DEVINST, "The device instance does not exist in the hardware tree." },
};

}  // namespace

gchar *
g_win32_error_message (gint error)
{
  for (const auto &m : kMessages)
    if (m.code == static_cast<DWORD> (error))
      return g_strdup (m.text);
  /* FormatMessage found nothing: GLib answers an empty text. */
  return g_strdup ("");
}

GIOErrorEnum
g_io_error_from_win32_error (gint error_code)
{
  /* GLib maps only the Winsock codes (some of which share their number with
   * ordinary errors, such as WSA_INVALID_HANDLE and WSA_INVALID_PARAMETER);
   * everything else is G_IO_ERROR_FAILED. */
  switch (error_code)
    {
    case 10048: /* WSAEADDRINUSE */
      return G_IO_ERROR_ADDRESS_IN_USE;
    case 10035: /* WSAEWOULDBLOCK */
      return G_IO_ERROR_WOULD_BLOCK;
    case 10013: /* WSAEACCES */
      return G_IO_ERROR_PERMISSION_DENIED;
    case ERROR_INVALID_HANDLE:    /* WSA_INVALID_HANDLE */
    case ERROR_INVALID_PARAMETER: /* WSA_INVALID_PARAMETER */
    case 10022:                   /* WSAEINVAL */
    case 10009:                   /* WSAEBADF */
    case 10038:                   /* WSAENOTSOCK */
      return G_IO_ERROR_INVALID_ARGUMENT;
    case 10043: /* WSAEPROTONOSUPPORT */
    case 10044: /* WSAESOCKTNOSUPPORT */
    case 10045: /* WSAEOPNOTSUPP */
    case 10046: /* WSAEPFNOSUPPORT */
    case 10047: /* WSAEAFNOSUPPORT */
      return G_IO_ERROR_NOT_SUPPORTED;
    case 10103: /* WSAECANCELLED */
      return G_IO_ERROR_CANCELLED;
    case 10054: /* WSAECONNRESET */
    case 10052: /* WSAENETRESET */
    case 10058: /* WSAESHUTDOWN */
      return G_IO_ERROR_CONNECTION_CLOSED;
    case 10065: /* WSAEHOSTUNREACH */
      return G_IO_ERROR_HOST_UNREACHABLE;
    case 10051: /* WSAENETUNREACH */
      return G_IO_ERROR_NETWORK_UNREACHABLE;
    case 10061: /* WSAECONNREFUSED */
      return G_IO_ERROR_CONNECTION_REFUSED;
    case 10060: /* WSAETIMEDOUT */
      return G_IO_ERROR_TIMED_OUT;
    case 10057: /* WSAENOTCONN */
    case 536:   /* ERROR_PIPE_LISTENING */
      return G_IO_ERROR_NOT_CONNECTED;
    case 10040: /* WSAEMSGSIZE */
      return G_IO_ERROR_MESSAGE_TOO_LARGE;
    default:
      return G_IO_ERROR_FAILED;
    }
}

#endif /* !G_OS_WIN32 */
