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

/* A registry value holds at most 1 MB of texts here; anything larger is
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

/* The texts of a REG_MULTI_SZ value: NUL-separated UTF-16 texts that end at
 * an empty one or at the end of the data, whichever comes first.  A text
 * that is not valid UTF-16 stays in the list as a placeholder that does not
 * parse as an entry. */
std::vector<std::string>
split_multi_sz (const std::vector<BYTE> &data)
{
  std::vector<std::string> texts;
  const size_t units = data.size () / 2;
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
        break;
      g_autofree gchar *utf8 = g_utf16_to_utf8 (text.data (), static_cast<glong> (text.size ()), nullptr, nullptr,
                                                nullptr);
      texts.emplace_back (utf8 != nullptr ? utf8 : "(a text that is not valid UTF-16)");
      text.clear ();
    }
  return texts;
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
          texts->assign ({ std::string ("(") + name + ": a value too large to be a list)" });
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
  if (type == REG_MULTI_SZ || type == REG_SZ)
    *texts = split_multi_sz (data);
  else
    texts->assign ({ std::string ("(") + name + ": a value of registry type " + std::to_string (type) + ")" });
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

static gpointer
watch_in_thread (gpointer data) noexcept
{
  auto *watch = static_cast<KuxPolicyKeyWatch *> (data);
  while (true)
    {
      /* Each notification is for one change: ask for the next before
       * reporting this one, so none is missed in between. */
      LSTATUS status = RegNotifyChangeKeyValue (watch->key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                                watch->change_event, TRUE);
      if (status != ERROR_SUCCESS)
        {
          g_autofree gchar *message = g_win32_error_message (static_cast<gint> (status));
          KUX_LOG_WARNING ("There was a problem watching the sharing policy: %s", message);
          break;
        }
      const HANDLE events[2] = { watch->stop_event, watch->change_event };
      DWORD which = WaitForMultipleObjects (2, events, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0 + 1)
        break;
      g_atomic_int_inc (&watch->ref_count);
      g_main_context_invoke_full (watch->context, G_PRIORITY_DEFAULT, on_policy_key_changed, watch, unref_watch);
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
  watch->context = g_main_context_ref_thread_default ();
  watch->changed = changed;
  watch->user_data = user_data;
  watch->key = key;
  watch->stop_event = stop_event;
  watch->change_event = change_event;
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
