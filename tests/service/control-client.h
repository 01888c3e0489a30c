/* A test-side control client: blocking framed requests run on a thread of
 * their own while the test thread iterates the service's main loop. */
#pragma once

#include <gio/gio.h>

#include <string>

namespace kux::test {

class ControlClient {
 public:
  explicit ControlClient (guint16 port);
  ~ControlClient ();
  ControlClient (const ControlClient &) = delete;
  ControlClient &operator= (const ControlClient &) = delete;

  bool connected () const { return connection_ != nullptr; }
  GSocketConnection *connection () const { return connection_; }

  /* Sends ("name", value) and waits for one reply of @reply_type; NULL on
   * failure or time-out.  @value may be NULL (then <0> is sent). */
  GVariant *request (const char *name, GVariant *value, const char *reply_type = "(is)", guint timeout_ms = 10000);
  /* The two halves of request(). */
  bool send (const char *name, GVariant *value);
  GVariant *read (const char *reply_type, guint timeout_ms = 10000);
  /* Status reply helpers. */
  std::string status (const char *name, GVariant *value, int *code = nullptr);

  /* Writes raw bytes. */
  bool send_raw (const void *data, gsize size);
  void close ();

 private:
  GSocketConnection *connection_ = nullptr;
};

/* "{'session-id': <'s'>, ...}" style dictionaries for commands. */
GVariant *dict (std::initializer_list<std::pair<const char *, GVariant *>> entries);

}  // namespace kux::test
