/* Reads the policy key's three REG_MULTI_SZ values and watches the policies
 * key for changes (RegNotifyChangeKeyValue on an event, waited for on a
 * thread of its own beside a stop event).
 */
#include "policy/kux-policy-key.h"

#include <string>
#include <vector>

#include "platform/kux-win32.h"
#include "service/zeq-gcommon.h"

namespace {

/* Group Policy creates the product's key under this one, which every
 * system has: watching it (and its subtree) sees the key appear. */
constexpr const char *kPoliciesKeyPath = "SOFTWARE\\Policies";

/* A registry value holds at most 1 MiB of texts here; anything larger is
 * not a list an administrator wrote. */
constexpr DWORD kMaxValueSize = 1024 * 1024;

void
set_win32_error (GError **error, LSTATUS code, const char *what)
{
  g_autofree gchar *message = g_win32_error_message (static_cast<gint> (code));
  g_set_error (error, G_IO_ERROR, g_io_error_from_win32_error (static_cast<gint> (code)), "%s: %s", what, message);
}

/* UTF-16 text of a UTF-8 literal, for the wide registry calls. */
struct Wide {
  explicit Wide (const char *text) : units (g_utf8_to_utf16 (text, -1, nullptr, nullptr, nullptr)) {}
  ~Wide () { g_free (units); }
  Wide (const Wide &) = delete;
  Wide &operator= (const Wide &) = delete;
  LPCWSTR get () const { return reinterpret_cast<LPCWSTR> (units); }
  gunichar2 *units;
};

/* What stands in a list for a value, or a part of one, that cannot be read
 * as texts: an entry that parses as nothing, so that it is logged and never
 * widens what the list allows (and a deny list with one denies every
 * device). */
std::string
unreadable (const char *name, const std::string &what)
{
  return std::string ("(") + name + ": " + what + ")";
}

const char *
type_name (DWORD type)
{
  switch (type)
    {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    default:
      return nullptr;
    }
}

/* The texts of a REG_MULTI_SZ value: NUL-separated UTF-16 texts, to the end
 * of the data.  An empty text (the list's closing NUL, or one an editor left
 * in between) is no entry, and the texts after it still count.  A text that
 * is not valid UTF-16, or a byte left over after the last whole unit, stays
 * in the list as an entry that does not parse. */
std::vector<std::string>
split_multi_sz (const char *name, const BYTE *data, size_t size)
{
  std::vector<std::string> texts;
  const size_t units = size / 2;
  std::vector<gunichar2> text;
  for (size_t i = 0; i <= units; i++)
    {
      gunichar2 unit = i < units ? static_cast<gunichar2> (data[2 * i] | data[2 * i + 1] << 8) : 0;
      if (unit != 0)
        {
          text.push_back (unit);
          continue;
        }
      if (text.empty ())
        continue;
      g_autofree gchar *utf8 = g_utf16_to_utf8 (text.data (), static_cast<glong> (text.size ()), nullptr, nullptr,
                                                nullptr);
      texts.emplace_back (utf8 != nullptr ? utf8 : unreadable (name, "a text that is not valid UTF-16"));
      text.clear ();
    }
  if (size % 2 != 0)
    texts.emplace_back (unreadable (name, "a value that ends in half a UTF-16 unit"));
  return texts;
}

/* The texts of a value of @type; a value of another type than a list of
 * texts, or too large to be one, is one entry that does not parse. */
std::vector<std::string>
value_texts (const char *name, DWORD type, const BYTE *data, size_t size)
{
  if (size > kMaxValueSize)
    return { unreadable (name, "a value too large to be a list") };
  if (type == REG_MULTI_SZ || type == REG_SZ)
    return split_multi_sz (name, data, size);
  const char *known = type_name (type);
  return { unreadable (name, std::string ("a value of registry type ")
                                 + (known != nullptr ? known : std::to_string (type)) + ", not REG_MULTI_SZ") };
}

/* One value: absent (FALSE), or its texts. */
gboolean
read_list (HKEY key, const char *name, std::vector<std::string> *texts, GError **error)
{
  Wide wide_name (name);
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW (key, wide_name.get (), nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND)
    return FALSE;
  std::vector<BYTE> data;
  /* The value may grow between the two calls: ask again. */
  for (int attempt = 0; status == ERROR_SUCCESS || status == ERROR_MORE_DATA; attempt++)
    {
      if (size > kMaxValueSize || attempt == 3)
        {
          *texts = value_texts (name, type, nullptr, kMaxValueSize + 1);
          return TRUE;
        }
      data.resize (size);
      DWORD got = size;
      status = RegQueryValueExW (key, wide_name.get (), nullptr, &type, data.empty () ? nullptr : data.data (), &got);
      if (status == ERROR_SUCCESS)
        {
          data.resize (std::min (got, size));
          break;
        }
      size = got;
    }
  if (status == ERROR_FILE_NOT_FOUND)
    return FALSE;
  if (status != ERROR_SUCCESS)
    {
      set_win32_error (error, status, name);
      return FALSE;
    }
  *texts = value_texts (name, type, data.data (), data.size ());
  return TRUE;
}

/* NULL-terminated view of @texts. */
std::vector<const gchar *>
strv (const std::vector<std::string> &texts)
{
  std::vector<const gchar *> v;
  for (const auto &t : texts)
    v.push_back (t.c_str ());
  v.push_back (nullptr);
  return v;
}

}  // namespace

KuxSharingPolicy *
kux_policy_key_read (GError **error)
{
  g_return_val_if_fail (error == NULL || *error == NULL, nullptr);

  HKEY key = nullptr;
  Wide path (KUX_POLICY_KEY_PATH);
  LSTATUS status = RegOpenKeyExW (HKEY_LOCAL_MACHINE, path.get (), 0, KEY_READ, &key);
  if (status == ERROR_FILE_NOT_FOUND)
    return kux_sharing_policy_new_empty ();
  if (status != ERROR_SUCCESS)
    {
      set_win32_error (error, status, KUX_POLICY_KEY_PATH);
      return nullptr;
    }

  const char *names[3] = { KUX_POLICY_ALLOW_DEVICES, KUX_POLICY_DENY_DEVICES, KUX_POLICY_CONTROL_USERS };
  std::vector<std::string> texts[3];
  bool present[3] = {};
  GError *local_error = nullptr;
  for (size_t i = 0; i < 3 && local_error == nullptr; i++)
    present[i] = read_list (key, names[i], &texts[i], &local_error) != FALSE;
  RegCloseKey (key);
  if (local_error != nullptr)
    {
      g_propagate_error (error, local_error);
      return nullptr;
    }
  auto allow = strv (texts[0]), deny = strv (texts[1]), users = strv (texts[2]);
  return kux_sharing_policy_new (present[0] ? allow.data () : nullptr, present[1] ? deny.data () : nullptr,
                                 present[2] ? users.data () : nullptr);
}

/* The watch */

/* Shared by the main context and the thread; the last one to let go frees
 * it.  @stopped is read and written on the main context only. */
struct _KuxPolicyKeyWatch {
  gint ref_count;
  GMainContext *context;
  KuxPolicyKeyChanged changed;
  gpointer user_data;
  gboolean stopped;
  HKEY key;
  HANDLE stop_event;
  HANDLE change_event;
  GThread *thread;
};

static void
watch_unref (KuxPolicyKeyWatch *watch)
{
  if (!g_atomic_int_dec_and_test (&watch->ref_count))
    return;
  g_main_context_unref (watch->context);
  g_free (watch);
}

static gboolean
on_policy_key_changed (gpointer data) noexcept
{
  auto *watch = static_cast<KuxPolicyKeyWatch *> (data);
  if (!watch->stopped)
    watch->changed (watch->user_data);
  return G_SOURCE_REMOVE;
}

static void
unref_watch (gpointer data) noexcept
{
  watch_unref (static_cast<KuxPolicyKeyWatch *> (data));
}

/* Asks for the next change of the key (or below it) to signal the change
 * event.  Each request is for one change, and lasts as long as the thread
 * that made it: the first is made on the caller's (the main loop's) thread,
 * the later ones on the watch's own. */
static LSTATUS
arm_change_notification (KuxPolicyKeyWatch *watch)
{
  return RegNotifyChangeKeyValue (watch->key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                  watch->change_event, TRUE);
}

static gpointer
watch_in_thread (gpointer data) noexcept
{
  auto *watch = static_cast<KuxPolicyKeyWatch *> (data);
  /* The first request was made before the thread started, so a change made
   * while the caller reads the policy for the first time is reported. */
  while (true)
    {
      const HANDLE events[2] = { watch->stop_event, watch->change_event };
      DWORD which = WaitForMultipleObjects (2, events, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0 + 1)
        break;
      /* Ask for the next change before reporting this one, so none is
       * missed in between. */
      LSTATUS status = arm_change_notification (watch);
      g_atomic_int_inc (&watch->ref_count);
      g_main_context_invoke_full (watch->context, G_PRIORITY_DEFAULT, on_policy_key_changed, watch, unref_watch);
      if (status != ERROR_SUCCESS)
        {
          g_autofree gchar *message = g_win32_error_message (static_cast<gint> (status));
          KUX_LOG_WARNING ("There was a problem watching the sharing policy: %s", message);
          break;
        }
    }
  return nullptr;
}

KuxPolicyKeyWatch *
kux_policy_key_watch_new (KuxPolicyKeyChanged changed, gpointer user_data, GError **error)
{
  g_return_val_if_fail (changed != NULL, nullptr);
  g_return_val_if_fail (error == NULL || *error == NULL, nullptr);

  HKEY key = nullptr;
  Wide path (kPoliciesKeyPath);
  LSTATUS status = RegOpenKeyExW (HKEY_LOCAL_MACHINE, path.get (), 0, KEY_NOTIFY, &key);
  if (status != ERROR_SUCCESS)
    {
      set_win32_error (error, status, kPoliciesKeyPath);
      return nullptr;
    }
  HANDLE stop_event = CreateEventA (nullptr, TRUE, FALSE, nullptr);
  HANDLE change_event = CreateEventA (nullptr, FALSE, FALSE, nullptr);
  if (stop_event == nullptr || change_event == nullptr)
    {
      set_win32_error (error, static_cast<LSTATUS> (GetLastError ()), "CreateEvent");
      if (stop_event != nullptr)
        CloseHandle (stop_event);
      if (change_event != nullptr)
        CloseHandle (change_event);
      RegCloseKey (key);
      return nullptr;
    }

  auto *watch = g_new0 (KuxPolicyKeyWatch, 1);
  watch->ref_count = 2; /* the caller's and the thread's */
  watch->changed = changed;
  watch->user_data = user_data;
  watch->key = key;
  watch->stop_event = stop_event;
  watch->change_event = change_event;
  status = arm_change_notification (watch);
  if (status != ERROR_SUCCESS)
    {
      set_win32_error (error, status, kPoliciesKeyPath);
      CloseHandle (stop_event);
      CloseHandle (change_event);
      RegCloseKey (key);
      g_free (watch);
      return nullptr;
    }
  watch->context = g_main_context_ref_thread_default ();
  watch->thread = g_thread_new ("kux-policy-watch", watch_in_thread, watch);
  return watch;
}

void
kux_policy_key_watch_free (KuxPolicyKeyWatch *watch)
{
  g_return_if_fail (watch != NULL);

  watch->stopped = TRUE;
  SetEvent (watch->stop_event);
  g_thread_join (watch->thread);
  RegCloseKey (watch->key);
  CloseHandle (watch->stop_event);
  CloseHandle (watch->change_event);
  watch_unref (watch); /* the thread's reference */
  watch_unref (watch); /* the caller's */
}
