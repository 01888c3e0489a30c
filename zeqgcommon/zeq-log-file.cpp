/*
 * Keeps an append-only file open together with its path and its identity, the device and file
 * numbers read when it was opened. Each write first looks up what the path names now and compares
 * identities; a mismatch or a missing file leads back through open(), which creates the file if
 * needed. The Windows and POSIX branches follow the same steps with their own handle types.
 */
#include "zeqgcommon/zeq-log-file.h"

#include <glib/gstdio.h>
#include <gio/gio.h>

#include <cerrno>
#include <cstring>

#ifdef G_OS_WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zeq {

namespace {

#ifdef G_OS_WIN32

/* Read, write and delete sharing: another program may read the log, and a
 * rotation may rename or remove it while it is open. */
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Joins the two 32-bit halves of the file index into one number: high 1 and low 2 give
// 0x100000002. On failure the outputs are left as they were.
bool
identity_of_handle (HANDLE handle, uint64_t *device, uint64_t *file)
{
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle (handle, &info))
    return false;
  *device = info.dwVolumeSerialNumber;
  *file = static_cast<uint64_t> (info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return true;
}

#endif

}  // namespace

LogFile::~LogFile ()
{
  close ();
}

bool
LogFile::is_open () const
{
#ifdef G_OS_WIN32
  return handle_ != nullptr;
#else
  return fd_ >= 0;
#endif
}

void
LogFile::close ()
{
#ifdef G_OS_WIN32
  if (handle_ != nullptr)
    CloseHandle (static_cast<HANDLE> (handle_));
  handle_ = nullptr;
#else
  if (fd_ >= 0)
    ::close (fd_);
  fd_ = -1;
#endif
  g_clear_pointer (&path_, g_free);
}

bool
LogFile::open (const char *path, GError **error)
{
  g_return_val_if_fail (path != nullptr, false);

  Identity identity;
#ifdef G_OS_WIN32
  g_autofree gunichar2 *wide = g_utf8_to_utf16 (path, -1, nullptr, nullptr, error);
  if (wide == nullptr)
    return false;
  // Append access without general write access makes the system put each write at the end of the
  // file, as O_APPEND does below.
  HANDLE handle = CreateFileW (reinterpret_cast<const wchar_t *> (wide), FILE_APPEND_DATA, kShareAll, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    {
      DWORD code = GetLastError ();
      g_autofree char *message = g_win32_error_message (static_cast<gint> (code));
      g_set_error (error, G_IO_ERROR, g_io_error_from_win32_error (static_cast<gint> (code)), "%s: %s", path, message);
      return false;
    }
  identity_of_handle (handle, &identity.device, &identity.file);
  // The old file is closed only once the new one is open, so the early returns above leave it in
  // use.
  close ();
  handle_ = handle;
#else
  int fd = ::open (path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    {
      int code = errno;
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (code), "%s: %s", path, g_strerror (code));
      return false;
    }
  struct stat info = {};
  if (fstat (fd, &info) == 0)
    {
      identity.device = static_cast<uint64_t> (info.st_dev);
      identity.file = static_cast<uint64_t> (info.st_ino);
    }
  close ();
  fd_ = fd;
#endif
  path_ = g_strdup (path);
  identity_ = identity;
  return true;
}

// On Windows, a path that cannot be converted or an identity that cannot be read counts as
// unchanged, which keeps the current file. A path that cannot be opened or examined counts as
// moved.
bool
LogFile::still_at_path () const
{
  Identity now;
#ifdef G_OS_WIN32
  g_autofree gunichar2 *wide = g_utf8_to_utf16 (path_, -1, nullptr, nullptr, nullptr);
  if (wide == nullptr)
    return true;
  /* No access rights: only the file's identity is read. */
  HANDLE handle = CreateFileW (reinterpret_cast<const wchar_t *> (wide), 0, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  bool known = identity_of_handle (handle, &now.device, &now.file);
  CloseHandle (handle);
  if (!known)
    return true;
#else
  struct stat info = {};
  if (g_stat (path_, &info) != 0)
    return false;
  now.device = static_cast<uint64_t> (info.st_dev);
  now.file = static_cast<uint64_t> (info.st_ino);
#endif
  return now == identity_;
}

void
LogFile::reopen_if_moved ()
{
  if (still_at_path ())
    return;
  /* A failed reopen (the folder went too) keeps writing to the old file
   * and tries again at the next line. */
  g_autofree char *path = g_strdup (path_);
  // open() frees path_ through close() before it duplicates its argument, hence the copy.
  open (path, nullptr);
}

void
LogFile::write (const char *text, size_t length)
{
  if (!is_open ())
    return;
  // path_ is set here, because open() sets it along with the handle and close() clears both.
  reopen_if_moved ();
#ifdef G_OS_WIN32
  while (length > 0)
    {
      // WriteFile takes a 32-bit count, so 3000000000 bytes go out as 2147483647 and then
      // 852516353.
      DWORD chunk = length > G_MAXINT32 ? G_MAXINT32 : static_cast<DWORD> (length);
      DWORD written = 0;
      if (!WriteFile (static_cast<HANDLE> (handle_), text, chunk, &written, nullptr) || written == 0)
        return;
      text += written;
      length -= written;
    }
#else
  while (length > 0)
    {
      ssize_t written = ::write (fd_, text, length);
      if (written < 0 && errno == EINTR)
        continue;
      // Any other error, or no progress, drops the rest of the text instead of looping forever.
      if (written <= 0)
        return;
      text += written;
      length -= static_cast<size_t> (written);
    }
#endif
}

}  // namespace zeq
