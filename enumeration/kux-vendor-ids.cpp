/* KuxVendorIds: vendor id -> company name over the static vendor table.
 * Keys and names refer to the table's rows; the index copies and frees no
 * text. */
#include "enumeration/kux-vendor-ids.h"

#include "enumeration/kux-vendor-table.h"

struct _KuxVendorIds {
  GHashTable *names; /* GUINT_TO_POINTER (vendor id) -> static name */
};

KuxVendorIds *
kux_vendor_ids_new (void)
{
  KuxVendorIds *vendor_ids = g_new0 (KuxVendorIds, 1);
  vendor_ids->names = g_hash_table_new (g_direct_hash, g_direct_equal);

  /* The end row (id 0) closes the table and is not indexed, so vendor id 0
   * never has a name. */
  for (const KuxVendorRow *row = usb_vendor_table; row->vendor_id != 0; row++)
    g_hash_table_insert (vendor_ids->names, GUINT_TO_POINTER (row->vendor_id), const_cast<gchar *> (row->name));
  return vendor_ids;
}

void
kux_vendor_ids_free (KuxVendorIds *vendor_ids)
{
  if (vendor_ids == nullptr)
    return;
  g_hash_table_unref (vendor_ids->names);
  g_free (vendor_ids);
}

const gchar *
kux_vendor_ids_get_vendor (KuxVendorIds *vendor_ids, guint32 vendor_id)
{
  g_return_val_if_fail (vendor_ids != NULL, nullptr);

  return static_cast<const gchar *> (g_hash_table_lookup (vendor_ids->names, GUINT_TO_POINTER (vendor_id)));
}

guint
kux_vendor_ids_get_size (KuxVendorIds *vendor_ids)
{
  g_return_val_if_fail (vendor_ids != NULL, 0);

  return g_hash_table_size (vendor_ids->names);
}

KuxVendorIds *
kux_vendor_ids_get_default (void)
{
  static gsize once = 0;
  static KuxVendorIds *vendor_ids = nullptr;

  if (g_once_init_enter (&once))
    {
      vendor_ids = kux_vendor_ids_new ();
      g_once_init_leave (&once, 1);
    }
  return vendor_ids;
}
