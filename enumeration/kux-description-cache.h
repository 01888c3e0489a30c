/* The process-wide description cache: description id (vendor_id << 16 |
 * product_id) to product string.  Add-only; the first text stored for an id
 * stays for the life of the process.  Safe from any thread: one mutex guards
 * every access and the cache is created on first use under a one-time guard.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* A new copy of the text stored under @id, or NULL. */
gchar *kux_description_cache_lookup (guint32 id);
/* Stores a copy of @text under @id unless @id already has an entry. */
void kux_description_cache_add (guint32 id, const gchar *text);

/* A second, separate table: the device-node texts that named devices
 * without a product string or a known vendor in the last walk that saw
 * them, so that a shared device's status text can use the name the tree
 * shows.  Never consulted by the walk's own naming.  A new copy or NULL;
 * the latest text stored for an id replaces the one before. */
gchar *kux_description_cache_lookup_node_text (guint32 id);
void kux_description_cache_set_node_text (guint32 id, const gchar *text);

G_END_DECLS
