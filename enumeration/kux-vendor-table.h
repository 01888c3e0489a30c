/* The built-in vendor table (kux-vendor-table.cpp, generated): rows in
 * ascending id order, followed by one end row { 0, "End" }. */
#pragma once

#include <glib.h>

struct KuxVendorRow {
  guint32 vendor_id;
  const gchar *name;
};

extern const KuxVendorRow usb_vendor_table[];
/* Rows before the end row. */
extern const gsize usb_vendor_table_rows;
