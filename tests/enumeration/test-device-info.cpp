/* Device records, device lists, the description cache and the vendor index:
 * the parts that need no machine. */
#include "enumeration/kux-description-cache.h"
#include "enumeration/kux-device-info.h"
#include "enumeration/kux-vendor-ids.h"
#include "tests/support/kux-test-support.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using kux::test::CriticalsAllowed;
using kux::test::LogCapture;

namespace {

// Gives back a connected record in which only the key and the port vary. The caller owns its
// single reference and either drops it or hands it to a list that will.
KuxDeviceInfo *
make_device (const char *key, guint8 port)
{
  return kux_device_info_new_device (key, "{hub}\\0001", 3, 1, 1, 0x046D, 0xC31C, port, "Keyboard", TRUE);
}

TEST (DeviceInfo, NewDeviceCopiesEveryField)
{
  // The key is a heap copy so that the test can overwrite it after the call; a record that merely
  // kept the pointer would then show "X36fc9e60..." in the checks below.
  g_autofree gchar *key = g_strdup ("{36fc9e60-c465-11cf-8056-444553540000}\\0007");
  g_autoptr (KuxDeviceInfo)
      device = kux_device_info_new_device (key, "{hub}\\0001", 3, 1, 2, 0x046D, 0xC31C, 255, "Keyboard", TRUE);
  key[0] = 'X'; /* the record keeps its own copy */

  EXPECT_EQ (device->ref_count, 1);
  EXPECT_STREQ (device->driver_key_name, "{36fc9e60-c465-11cf-8056-444553540000}\\0007");
  EXPECT_STREQ (kux_device_info_get_driver_key_name (device), device->driver_key_name);
  EXPECT_STREQ (device->param, "{hub}\\0001");
  EXPECT_EQ (device->device_class, 3);
  EXPECT_EQ (device->device_subclass, 1);
  EXPECT_EQ (device->device_protocol, 2);
  EXPECT_EQ (device->vendor_id, 0x046D);
  EXPECT_EQ (device->product_id, 0xC31C);
  EXPECT_EQ (device->port, 255);
  EXPECT_STREQ (device->description, "Keyboard");
  EXPECT_TRUE (device->connected);
  // The constructor takes neither of these, so they start out NULL and whoever builds the tree
  // fills them in later, as the next test does by hand.
  EXPECT_EQ (device->unique_id, nullptr);
  EXPECT_EQ (device->children, nullptr);

  // Absent texts have to stay NULL and not turn into empty strings, because readers tell "no
  // driver key" from a key by that.
  g_autoptr (KuxDeviceInfo) empty = kux_device_info_new_device (nullptr, nullptr, 0, 0, 0, 0, 0, 1, nullptr, FALSE);
  EXPECT_EQ (empty->driver_key_name, nullptr);
  EXPECT_EQ (empty->param, nullptr);
  EXPECT_EQ (empty->description, nullptr);
}

TEST (DeviceInfo, ReleasingAHubReleasesItsSubtreeButNotHeldChildren)
{
  KuxDeviceInfo *hub = make_device ("hub", 0);
  KuxDeviceInfo *held = make_device ("held", 1);
  KuxDeviceInfo *grandparent = make_device ("top", 0);
  held->unique_id = g_strdup ("USB\\VID_046d&PID_c31c&REV_0100");
  hub->children = g_list_append (hub->children, held);
  hub->children = g_list_append (hub->children, make_device ("other", 2));
  // Appending hands over the creator's reference: the lists now own hub, held and other, and the
  // test keeps only the reference to the topmost record.
  grandparent->children = g_list_append (nullptr, hub);

  // This raises held to two references, its hub's and the test's. Releasing the topmost record
  // runs down through hub and takes one of them away again.
  kux_device_info_ref (held);
  kux_device_info_unref (grandparent); /* under ASan/LSan: the rest is freed */

  // 1 from creation, plus 1 from the ref, minus 1 from the dying hub leaves 1. The texts are read
  // as well, since a record whose count survived but whose strings were freed would pass the count
  // check alone.
  EXPECT_EQ (g_atomic_int_get (&held->ref_count), 1);
  EXPECT_STREQ (held->driver_key_name, "held");
  EXPECT_STREQ (held->description, "Keyboard");
  EXPECT_STREQ (held->unique_id, "USB\\VID_046d&PID_c31c&REV_0100");
  kux_device_info_unref (held);
}

TEST (DeviceInfo, ListCopyTakesOneReferencePerTopLevelRecord)
{
  KuxDeviceInfo *hub = make_device ("hub", 0);
  KuxDeviceInfo *child = make_device ("child", 1);
  hub->children = g_list_append (nullptr, child);
  GList *list = g_list_append (nullptr, hub);
  list = g_list_append (list, make_device ("second", 2));

  GList *copy = kux_device_list_copy (list);
  ASSERT_EQ (g_list_length (copy), 2u);
  EXPECT_EQ (copy->data, list->data);
  EXPECT_EQ (copy->next->data, list->next->data);
  // One reference for each list that holds the hub. The child stays at 1 because only the hub's
  // own children list refers to it, however many lists hold the hub.
  EXPECT_EQ (hub->ref_count, 2);
  EXPECT_EQ (child->ref_count, 1); /* children are shared, not copied */

  // Freeing the first list must leave the copy fully usable: the hub falls from 2 to 1 and its
  // child is still attached. Only freeing the copy ends the records.
  kux_device_list_free (list);
  EXPECT_EQ (hub->ref_count, 1);
  EXPECT_STREQ (static_cast<KuxDeviceInfo *> (copy->next->data)->driver_key_name, "second");
  EXPECT_EQ (static_cast<KuxDeviceInfo *> (hub->children->data), child);
  kux_device_list_free (copy);

  // NULL is GLib's empty list, so both functions have to take it without logging or crashing.
  EXPECT_EQ (kux_device_list_copy (nullptr), nullptr);
  kux_device_list_free (nullptr);
}

TEST (DeviceInfo, NullRecordIsAFailedCheck)
{
  LogCapture log;
  {
    CriticalsAllowed allowed;
    EXPECT_EQ (kux_device_info_ref (nullptr), nullptr);
    kux_device_info_unref (nullptr);
    EXPECT_EQ (kux_device_info_get_driver_key_name (nullptr), nullptr);
  }
  auto records = log.records ();
  ASSERT_EQ (records.size (), 3u);
  // The names stand in the order of the three calls above, because the loop compares them with the
  // log records by position.
  const char *functions[] = { "kux_device_info_ref", "kux_device_info_unref", "kux_device_info_get_driver_key_name" };
  for (size_t i = 0; i < 3; i++)
    {
      EXPECT_EQ (records[i].level, G_LOG_LEVEL_CRITICAL);
      // GLib's precondition macros put the failed expression and the function name into the
      // message, so both are looked for.
      EXPECT_NE (records[i].message.find ("device != NULL"), std::string::npos) << records[i].message;
      EXPECT_NE (records[i].message.find (functions[i]), std::string::npos) << records[i].message;
    }
}

/* The cache is process-wide and add-only: every test uses ids of its own. */
TEST (DescriptionCache, IsAddOnlyAndHandsOutCopies)
{
  const guint32 id = 0x80860001u;
  // The id carries the vendor in its upper half and the product in its lower half. 0x80860001 is
  // 2156265473 unsigned; less 4294967296 that gives -2138701823, the form in which the walk's
  // debug message prints it.
  EXPECT_EQ (static_cast<gint32> (id), -2138701823);
  EXPECT_EQ (kux_description_cache_lookup (id), nullptr);

  kux_description_cache_add (id, "First");
  kux_description_cache_add (id, "Second");
  g_autofree gchar *text = kux_description_cache_lookup (id);
  EXPECT_STREQ (text, "First");
  // Spoils only the caller's copy. If the cache had lent its own text, the next lookup would
  // return "Xirst".
  text[0] = 'X';
  g_autofree gchar *again = kux_description_cache_lookup (id);
  EXPECT_STREQ (again, "First");

  /* Id 0 (vendor and product 0) is an id like any other. */
  EXPECT_EQ (kux_description_cache_lookup (0), nullptr);
  // A cache that took key 0 for "no entry" would lose this text; the lookup of id 1 afterwards
  // shows that the neighbouring id is untouched.
  kux_description_cache_add (0, "Zero");
  g_autofree gchar *zero = kux_description_cache_lookup (0);
  EXPECT_STREQ (zero, "Zero");
  EXPECT_EQ (kux_description_cache_lookup (1), nullptr);
}

TEST (DescriptionCache, ConcurrentFirstUseAndAdds)
{
  /* Several threads add and look up at once; each id ends with the text of
   * whichever add came first, and every lookup sees a whole text. */
  std::vector<std::thread> threads;
  // All four threads go through the same 500 ids in the same order, so that their adds for one id,
  // and the first use of the cache, are likely to collide.
  for (int t = 0; t < 4; t++)
    {
      // The thread number is captured by value; by reference it would change, or be gone, while
      // the thread still runs.
      threads.emplace_back ([t] {
        for (guint32 i = 0; i < 500; i++)
          {
            guint32 id = 0x7E000000u + i;
            g_autofree gchar *text = g_strdup_printf ("text-%u-%d", i, t);
            kux_description_cache_add (id, text);
            g_autofree gchar *found = kux_description_cache_lookup (id);
            // Another thread may have added its text first, so only the part without the thread
            // number is certain. The closing dash matters: without it "text-1" would also accept
            // the text of id 10.
            g_autofree gchar *prefix = g_strdup_printf ("text-%u-", i);
            if (found == nullptr || !g_str_has_prefix (found, prefix))
              ADD_FAILURE () << "id " << id << ": " << (found ? found : "(none)");
          }
      });
    }
  // Every thread has to be joined before the vector goes away, since destroying a std::thread that
  // is still joinable terminates the process.
  for (auto &thread : threads)
    thread.join ();
}

// One lookup and its answer. EXPECT_STREQ takes two null pointers as equal, so found and unknown
// ids share one loop.
struct VendorCase {
  guint32 id;
  const char *name; /* nullptr: no name */
};

TEST (VendorIds, Lookups)
{
  g_autoptr (KuxVendorIds) vendors = kux_vendor_ids_new ();
  const VendorCase cases[] = {
    { 0x03E8, "EndPoints Inc." },
    { 0x03E9, "Thesys Microelectronics" },
    { 0x03EB, "Atmel Corporation" },
    { 0x03F0, "Hewlett Packard" },
    { 0x0403, "Future Technology Devices International Limited" },
    { 0x045E, "Microsoft Corporation" },
    { 0x046D, "Logitech Inc." },
    { 0x05AC, "Apple Computer" },
    { 0x0781, "SanDisk Corporation" },
    { 0x0BDA, "Realtek Semiconductor Corp." },
    { 0x413C, "Dell Computer Corp." },
    { 0x8086, "Intel Corporation" },
    { 0x8087, "Intel Corporation" },
    { 0, nullptr },      /* the end row's id */
    { 0x03EA, nullptr }, /* between two rows */
    { 0x03E7, nullptr }, /* below the first */
    { 0x8088, nullptr }, /* above the last */
    { 0xFFFF, nullptr },
    { 0x1046D, nullptr }, /* not widened from 16 bits */
  };
  // The last row is the telling one: 0x1046D cut to 16 bits would be 0x046D and wrongly find a
  // name.
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.id);
      EXPECT_STREQ (kux_vendor_ids_get_vendor (vendors, c.id), c.name);
    }
  EXPECT_EQ (kux_vendor_ids_get_size (vendors), 894u);
  // Two calls must return the same pointer, which shows that the default index is shared and not
  // built anew each time.
  EXPECT_EQ (kux_vendor_ids_get_default (), kux_vendor_ids_get_default ());
  EXPECT_EQ (kux_vendor_ids_get_size (kux_vendor_ids_get_default ()), 894u);
}

TEST (VendorIds, NoIndexIsAFailedCheck)
{
  LogCapture log;
  {
    CriticalsAllowed allowed;
    EXPECT_EQ (kux_vendor_ids_get_vendor (nullptr, 0x046D), nullptr);
  }
  ASSERT_EQ (log.records ().size (), 1u);
  EXPECT_NE (log.records ()[0].message.find ("vendor_ids != NULL"), std::string::npos);
  EXPECT_NE (log.records ()[0].message.find ("kux_vendor_ids_get_vendor"), std::string::npos);
}

}  // namespace

#include "enumeration/kux-vendor-table.h"

#include <map>

namespace {

TEST (VendorIds, TableShape)
{
  // An assertion that ends the test, because the fixed indexes 893 and 894 below only make sense
  // with this row count. The end row lies one past the counted rows.
  ASSERT_EQ (usb_vendor_table_rows, 894u);
  EXPECT_EQ (usb_vendor_table[894].vendor_id, 0u);
  EXPECT_STREQ (usb_vendor_table[894].name, "End");
  EXPECT_EQ (usb_vendor_table[0].vendor_id, 0x03E8u);
  EXPECT_EQ (usb_vendor_table[893].vendor_id, 0x8087u);

  size_t below_0x1000 = 0;
  size_t longest = 0;
  std::map<std::string, int> names;
  for (size_t i = 0; i < usb_vendor_table_rows; i++)
    {
      const auto &row = usb_vendor_table[i];
      if (i > 0)
        {
          // Strictly less, so this proves the order and the absence of duplicate ids together. The
          // end row with its id 0 stays outside the loop, as it would break the order.
          EXPECT_LT (usb_vendor_table[i - 1].vendor_id, row.vendor_id) << i;
        }
      // The comparison adds 1 or 0, which counts the rows without a branch.
      below_0x1000 += row.vendor_id < 0x1000;
      longest = std::max (longest, strlen (row.name));
      names[row.name]++;
    }
  EXPECT_EQ (below_0x1000, 869u);
  EXPECT_EQ (longest, 49u);
  // Names are unique but for one, which the table carries under both 0x8086 and 0x8087.
  for (const auto &[name, count] : names)
    EXPECT_EQ (count, name == "Intel Corporation" ? 2 : 1) << name;
}

}  // namespace
