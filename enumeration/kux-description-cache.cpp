/* The process-wide description cache.  Written by the enumeration worker and
 * read by it and by the shared devices' workers at the same time, so every
 * access holds the one mutex; the table itself is created once, on first use,
 * and lives until the process ends. */
#include "enumeration/kux-description-cache.h"

static GMutex cache_mutex;

static GHashTable *
get_cache (void)
{
  static gsize cache_once = 0;
  static GHashTable *cache = nullptr;

  if (g_once_init_enter (&cache_once))
    {
      cache = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr, g_free);
      g_once_init_leave (&cache_once, 1);
    }
  return cache;
}

/* The device-node texts, under the same mutex. */
static GHashTable *
get_node_texts (void)
{
  static gsize node_texts_once = 0;
  static GHashTable *node_texts = nullptr;

  if (g_once_init_enter (&node_texts_once))
    {
      node_texts = g_hash_table_new_full (g_direct_hash, g_direct_equal, nullptr, g_free);
      g_once_init_leave (&node_texts_once, 1);
    }
  return node_texts;
}

gchar *
kux_description_cache_lookup_node_text (guint32 id)
{
  GHashTable *node_texts = get_node_texts ();
  g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&cache_mutex);
  return g_strdup (static_cast<const gchar *> (g_hash_table_lookup (node_texts, GUINT_TO_POINTER (id))));
}

void
kux_description_cache_set_node_text (guint32 id, const gchar *text)
{
  g_return_if_fail (text != nullptr);

  GHashTable *node_texts = get_node_texts ();
  g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&cache_mutex);
  g_hash_table_replace (node_texts, GUINT_TO_POINTER (id), g_strdup (text));
}

gchar *
kux_description_cache_lookup (guint32 id)
{
  GHashTable *cache = get_cache ();
  g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&cache_mutex);
  gpointer value = nullptr;

  if (!g_hash_table_lookup_extended (cache, GUINT_TO_POINTER (id), nullptr, &value))
    return nullptr;
  return g_strdup (static_cast<const gchar *> (value));
}

void
kux_description_cache_add (guint32 id, const gchar *text)
{
  g_return_if_fail (text != nullptr);

  GHashTable *cache = get_cache ();
  g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&cache_mutex);

  /* Add-only: the first text stored for an id stays. */
  if (!g_hash_table_contains (cache, GUINT_TO_POINTER (id)))
    g_hash_table_insert (cache, GUINT_TO_POINTER (id), g_strdup (text));
}
