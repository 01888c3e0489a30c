/* The log writer's file (--log-file): lines appended to a path, and the
 * path opened again when the file has been moved away or removed, so that
 * a rotation (rename, then a signal-free wait for the writer to follow)
 * works.  The check runs before every line: a rename is seen by the next
 * line written.  Not thread-safe; the log writer serialises its calls. */
#pragma once

#include <glib.h>

#include <cstdint>

namespace zeq {

class LogFile {
 public:
  LogFile () = default;
  ~LogFile ();
  LogFile (const LogFile &) = delete;
  LogFile &operator= (const LogFile &) = delete;

  /* Opens (creating it, appending) @path; FALSE with @error on failure,
   * and the previous file, if any, stays. */
  bool open (const char *path, GError **error);
  void close ();
  bool is_open () const;

  /* Appends @length bytes of @text as one write. */
  void write (const char *text, size_t length);

 private:
  struct Identity {
    uint64_t device = 0;
    uint64_t file = 0;
    bool operator== (const Identity &) const = default;
  };

  bool still_at_path () const;
  void reopen_if_moved ();

  char *path_ = nullptr;
  Identity identity_;
#ifdef G_OS_WIN32
  void *handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace zeq
