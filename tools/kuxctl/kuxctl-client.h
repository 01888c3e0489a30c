/* A blocking control client for kuxctl: one TCP connection to the service,
 * one command at a time, each reply read with a time bound.
 *
 * Messages are framed as the service frames them (control/zeqpvq.h): a
 * 4-byte little-endian length, then the GVariant in little-endian normal
 * form.  The reply is read here rather than through a typed reader so that a
 * reply of the wrong type can be told apart from a broken connection.
 *
 * Every function runs on the calling thread and blocks for at most the
 * client's time-out per step (connect, write, read).
 */
#pragma once

#include <gio/gio.h>

#include <string>

namespace kux::ctl {

/* Error codes of KUXCTL_ERROR; each message is one line meant for the user. */
enum class ClientError {
  kUnreachable, /* the connect failed */
  kTimedOut,    /* no (complete) reply within the time-out */
  kConnection,  /* the connection broke, or the service closed it */
  kWrongType,   /* the reply does not decode as the expected type */
  kFailed,      /* a status reply with a non-zero code; the message is its text */
  kRefused,     /* the service closed the connection before its first reply ("ControlUsers") */
};

GQuark client_error_quark ();
#define KUXCTL_ERROR (kux::ctl::client_error_quark ())

class Client {
 public:
  Client (std::string host, guint16 port, guint timeout_seconds);
  ~Client ();
  Client (const Client &) = delete;
  Client &operator= (const Client &) = delete;

  /* "127.0.0.1:5475", for messages. */
  std::string address () const;

  bool connect (GError **error);

  /* Sends (name, value) and reads one reply.  @value is sunk if floating.
   * @reply_types lists the acceptable reply types in the order they are
   * tried ("(is)", or "aa{sv}", or both for a command of unknown kind).
   * Returns the reply (owned), or NULL with a KUXCTL_ERROR. */
  GVariant *request (const char *name, GVariant *value, std::initializer_list<const char *> reply_types,
                     GError **error);

  /* request() for a command answered by a status reply: TRUE for code 0;
   * FALSE with kFailed and the reply's text otherwise. */
  bool request_status (const char *name, GVariant *value, GError **error);

 private:
  std::string host_;
  guint16 port_;
  guint timeout_seconds_;
  GSocketConnection *connection_ = nullptr;
  bool answered_ = false; /* a reply has come on this connection */
};

/* {'key': <value>, ...} from (key, value) pairs; values are sunk. */
GVariant *make_dict (std::initializer_list<std::pair<const char *, GVariant *>> entries);

}  // namespace kux::ctl
