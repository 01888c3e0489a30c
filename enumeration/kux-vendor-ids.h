/* KuxVendorIds: an index from USB vendor id to the company name, over the
 * built-in vendor table.  Names are static and lent. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct _KuxVendorIds KuxVendorIds;

KuxVendorIds *kux_vendor_ids_new (void);
void kux_vendor_ids_free (KuxVendorIds *vendor_ids);
/* The vendor's name (static, lent) or NULL. */
const gchar *kux_vendor_ids_get_vendor (KuxVendorIds *vendor_ids, guint32 vendor_id);
/* Number of vendor ids in the index. */
guint kux_vendor_ids_get_size (KuxVendorIds *vendor_ids);

/* The process-wide index the hub walk uses: built on first call, never freed.
 * Safe to call from any thread. */
KuxVendorIds *kux_vendor_ids_get_default (void);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (KuxVendorIds, kux_vendor_ids_free)

G_END_DECLS
