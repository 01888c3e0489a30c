/* The tests' control client.  By default a request's blocking read runs on
 * a thread of its own while the calling thread iterates the service's main
 * loop; a client made with kBlocking reads on the calling thread, for
 * session threads that run beside the main loop (the soak, the fault
 * sweep). */
#pragma once

#include <gio/gio.h>

#include <string>

namespace kux::test {

class ControlClient {
 public:
  enum Mode { kIteratesMainLoop, kBlocking };

  explicit ControlClient (guint16 port, Mode mode = kIteratesMainLoop);
  /* On a connection made elsewhere (adopted). */
  explicit ControlClient (GSocketConnection *connection, Mode mode = kIteratesMainLoop);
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
  GVariant *read_blocking (const char *reply_type, guint timeout_ms);

  GSocketConnection *connection_ = nullptr;
  Mode mode_;
};

/* "{'session-id': <'s'>, ...}" style dictionaries for commands. */
GVariant *dict (std::initializer_list<std::pair<const char *, GVariant *>> entries);
/* The arguments of "add-connection" for @session to a server at @address
 * and @port. */
GVariant *connection_args (const char *session, guint16 port, const char *address = "127.0.0.1");
/* The arguments of "add" and "delete" for @session and port @port of @hub. */
GVariant *port_args (const char *session, const char *hub, int port);

}  // namespace kux::test
