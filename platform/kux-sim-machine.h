/* The simulated machine behind the Win32 stand-ins of kux-win32.h.
 *
 * A Machine holds a USB topology (host controllers, hubs, ports and the
 * devices on them), the device tree and SetupAPI view that follow from it,
 * the registry values the enumerator reads, the Windows version, and the
 * hub filter driver behind \\.\UHFControl.  Every Win32 call of the service
 * is answered by the one installed machine, byte for byte as the Windows
 * drivers would answer it, so the code above kux-win32.h runs unchanged.
 *
 * Thread safety: every member function may be called from any thread; one
 * mutex guards the whole machine.  Requests that wait (a read with no block
 * queued) block only the caller of GetOverlappedResult.
 *
 * Typical test use:
 *
 *   auto machine = kux::sim::MachineBuilder ()
 *                      .root_hub ({ .name = "USB#ROOT_HUB20#1", .driver_key = kHubKey,
 *                                   .ports = { { 1, kux::sim::Device{ .vendor_id = 0x0781 } },
 *                                              { 2, std::nullopt } } })
 *                      .filter_driver ({})
 *                      .build ();
 *   kux::sim::ScopedInstall installed (machine);
 *   ... run the real code ...
 *   EXPECT_TRUE (machine->all_released ()) << machine->open_resources ();
 */
#pragma once

#include "platform/kux-filter-driver.h"
#include "platform/kux-hub-driver.h"
#include "platform/kux-win32.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifndef G_OS_WIN32

namespace kux::sim {

/* A request that fails.  @code is a DeviceIoControl request code; 0 matches
 * every code.  The failure is reported at once (DeviceIoControl returns FALSE
 * with @error) or, with @after_pending, after the request went pending
 * (ERROR_IO_PENDING, then GetOverlappedResult fails with @error).  A request
 * without an OVERLAPPED structure always fails at once. */
struct Fault {
  DWORD code = 0;
  DWORD error = ERROR_GEN_FAILURE;
  bool always = false; /* false: only the next matching request */
  bool after_pending = false;
};

struct Hub;

/* A device on a hub port.  String descriptors: manufacturer is index 1,
 * product 2 and serial 3, each present only when set.  A device whose class
 * triple is 0/0/0 carries @interface_class in its first interface
 * descriptor. */
struct Device {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t bcd_device = 0;
  std::array<uint8_t, 3> device_class{};    /* class, subclass, protocol */
  std::array<uint8_t, 3> interface_class{}; /* of the first interface */
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  std::string driver_key;   /* empty: the hub driver reports an empty name */
  std::string description;  /* CM_DRP_DEVICEDESC of its node; empty: none */
  std::string hardware_id;  /* what IOCTL_UHF_GET_HARDWARE_ID answers */
  std::shared_ptr<Hub> hub; /* set: this device is a hub */
  /* Requests about this device's port (hub requests carrying its
   * ConnectionIndex, filter driver requests for its port) that fail. */
  std::vector<Fault> faults;

  /* Malformed descriptors for tests: the data area the device returns for
   * string index N, or for its configuration descriptor, replacing the
   * well-formed one built from the fields above (the hub driver still caps
   * the reply at the request's wLength). */
  std::map<uint8_t, std::vector<uint8_t>> raw_strings;
  std::optional<std::vector<uint8_t>> raw_configuration;
  /* Every configuration in full, whole descriptors (a configuration
   * descriptor and all that follows it, see build_configuration ()),
   * index 0 first; set, they replace raw_configuration and the one built
   * from interface_class, and the device descriptor counts them. */
  std::vector<std::vector<uint8_t>> configurations;

  uint8_t speed = 2;    /* 0 low, 1 full, 2 high */
  uint16_t address = 0; /* 0: numbered by the machine */
  /* Connection information requests the hub answers: with false, the newer
   * ..._INFORMATION_EX request fails with ERROR_INVALID_FUNCTION for this
   * port (an old hub driver) and only the older request answers. */
  bool answers_information_ex = true;
  /* SetupAPI answers for this node: DI_NEEDRESTART / DI_NEEDREBOOT flags the
   * class installer reports after a property change. */
  DWORD install_flags = 0;
};

/* A hub: a root hub or a hub on a port.  @name is its device name (what
 * IOCTL_USB_GET_ROOT_HUB_NAME / ..._NODE_CONNECTION_NAME answer; opened as
 * "\\.\<name>").  Without @port_count the hub reports its highest port
 * number.  A port missing from @ports is free, like a port mapped to
 * nullopt. */
struct Hub {
  std::string name;
  std::string driver_key;
  std::string description;
  std::optional<unsigned> port_count;
  std::map<unsigned, std::optional<Device>> ports;
  /* Root hubs: whether HKLM\SYSTEM\CurrentControlSet\Enum\A\B\C (the three
   * "#" parts of the name) holds "Driver" = driver_key. */
  bool registry = true;
  DWORD install_flags = 0;
};

/* A host controller, reachable through the host controller interface set
 * (when @interface_path is set) and/or as "\\.\HCD<legacy_index>". */
struct HostController {
  std::optional<std::string> interface_path;
  std::optional<unsigned> legacy_index;
  std::string driver_key; /* empty: IOCTL_GET_HCD_DRIVERKEY_NAME fails */
  std::string description;
  Hub root_hub;
};

enum class FilterMode {
  kEcho,   /* every block written for a port is the port's next read */
  kStream, /* reads never wait: endless blocks of block_size bytes */
  kNone,   /* writes are taken, reads wait until injected or aborted */
};

struct FilterDriver {
  FilterMode mode = FilterMode::kEcho;
  size_t block_size = 512; /* stream mode: bytes of driver data per block */
  /* Stream mode: the pause between blocks, in microseconds (0: none).  A
   * read issued before the next block is due stays pending until it is, as
   * an interrupt endpoint's read does; blocks keep their schedule (a reader
   * that fell behind gets up to 8 at once). */
  unsigned block_interval_us = 0;
  unsigned ready_after = 0; /* failed IOCTL_UHF_QUERY_READY polls after a share */
  bool restart = true;      /* IOCTL_UHF_RESTART_DEVICE succeeds */
  bool pending = false;     /* completion: false immediate, true pending */
  /* false: a waiting read ends neither when its port is unshared nor when
   * its handle is closed, only when cancelled (CancelIoEx), as with a
   * driver that leaves a closed handle's requests to the cancel */
  bool reads_end_on_close = true;
  /* false: a waiting read ignores CancelIoEx too, as with a driver that
   * does not honour the cancel; only a block for its port or the device
   * leaving ends it, whenever that comes (a completion after the caller
   * gave up on it writes the caller's buffer and OVERLAPPED as Windows
   * would) */
  bool reads_end_on_cancel = true;
  /* Every data request (read or write) also enters the kernel once, as a
   * real DeviceIoControl does: the floor a real driver puts under the
   * service's cost per packet (benchmarks). */
  bool system_call_per_request = false;
  std::vector<Fault> faults;
};

struct WindowsVersion {
  int major = 10;
  int minor = 0;
  int service_pack = 0;
  bool server = false;
};

/* A local account for the control peer check: a process running as @uid
 * has a token whose user is @sid and whose groups are @groups (enabled) and
 * @deny_only_groups (held for deny only). */
struct Account {
  unsigned uid = 0;
  std::string sid;
  std::string name; /* "DOMAIN\name" for account look-ups; empty: none */
  std::vector<std::string> groups;
  std::vector<std::string> deny_only_groups;
};

/* A group that account look-ups know by name. */
struct AccountGroup {
  std::string sid;
  std::string name;
};

/* A registry value of any type, as its bytes. */
struct RegistryValue {
  DWORD type = 0;
  std::vector<uint8_t> data;
};

struct MachineSpec {
  WindowsVersion version;
  std::vector<HostController> host_controllers;
  std::optional<FilterDriver> filter_driver; /* none: \\.\UHFControl cannot be opened */
  /* Extra registry values under HKEY_LOCAL_MACHINE: key path -> name -> text. */
  std::map<std::string, std::map<std::string, std::string>> registry;
  /* REG_MULTI_SZ values under HKEY_LOCAL_MACHINE: key path -> name -> texts. */
  std::map<std::string, std::map<std::string, std::vector<std::string>>> registry_lists;
  /* Values of any type and content under HKEY_LOCAL_MACHINE, for the wide
   * reads (RegQueryValueExW); they win over the two maps above. */
  std::map<std::string, std::map<std::string, RegistryValue>> registry_values;
  std::vector<Account> accounts;
  std::vector<AccountGroup> groups;
};

enum class HandleKind { kController, kHub, kFilter, kEvent, kProcess, kToken };

/* One DeviceIoControl call, as the driver saw it. */
struct Request {
  DWORD code = 0;
  HANDLE handle = nullptr;
  HandleKind kind = HandleKind::kController;
  std::string path;           /* the name the handle was opened with */
  std::vector<uint8_t> input; /* the first 512 input bytes */
  DWORD input_size = 0;
  DWORD output_size = 0;
  bool overlapped = false;
  /* The port concerned: ConnectionIndex of hub requests, the port of a port
   * request or the port bound to a filter handle; -1 when none. */
  int port = -1;
  DWORD error = ERROR_SUCCESS; /* its outcome as first reported (ERROR_IO_PENDING if pending) */
};

/* A device state change, by the configuration manager, SetupAPI or the
 * filter driver's own restart. */
struct StateChange {
  enum class Via { kConfigManager, kSetupApi, kFilterDriver };
  Via via = Via::kConfigManager;
  std::string driver_key; /* node's driver key (filter driver: hub driver key) */
  DWORD action = 0;       /* DICS_* (CM: DICS_ENABLE / DICS_DISABLE; filter: port number) */
  DWORD scope = 0;        /* SetupAPI: DICS_FLAG_* */
};

class MachineState;

class Machine : public std::enable_shared_from_this<Machine> {
 public:
  explicit Machine (MachineSpec layout);
  ~Machine ();
  Machine (const Machine &) = delete;
  Machine &operator= (const Machine &) = delete;

  static std::shared_ptr<Machine> create (MachineSpec layout);

  /* Machine files (docs/machine-files.md).  Errors name line and column. */
  static std::shared_ptr<Machine> load_file (const char *path, GError **error);
  static std::shared_ptr<Machine> load_data (const char *data, gssize length, GError **error);
  /* The machine compiled into the library (examples/machines/builtin.json). */
  static std::shared_ptr<Machine> load_builtin (GError **error);

  /* The topology, as it is now. */
  MachineSpec layout () const;
  /* Replaces the topology, keeping open handles, sharing and queued blocks
   * (a re-read machine file).  Handles on hubs that are gone answer
   * ERROR_DEVICE_NOT_CONNECTED. */
  void update (MachineSpec layout);

  /* Changes while running.  @hub is a hub's device name or driver key.
   * Return false when the hub is unknown. */
  bool plug (const std::string &hub, unsigned port, Device device);
  bool unplug (const std::string &hub, unsigned port);

  /* Request faults across all handles. */
  void fail_next (DWORD code, DWORD error, bool after_pending = false);
  void fail_always (DWORD code, DWORD error, bool after_pending = false);
  void add_fault (const Fault &fault);
  void clear_faults ();
  /* Faults of the other calls, by function name ("CreateFileA",
   * "SetupDiGetClassDevsA", "SetupDiCallClassInstaller", "CM_Disable_DevNode",
   * "RegOpenKeyExA", ...), for @times calls (0: always).  @error is the
   * Windows error, the CONFIGRET (CM_*) or the LSTATUS (Reg*) to report. */
  void fail_call (const std::string &function, DWORD error, unsigned times = 1);

  /* Filter driver settings while running. */
  void set_filter_mode (FilterMode mode, size_t block_size = 512);
  void set_ready_after (unsigned polls);
  void set_restart (bool succeeds);
  void set_pending_completion (bool pending);
  /* Queues a block (driver data, without the two leading words) that the
   * port's next read delivers. */
  void inject_block (const std::string &hub_driver_key, unsigned port, std::vector<uint8_t> block);
  /* Blocks written for the port in none mode (the last 64). */
  std::vector<std::vector<uint8_t>> written_blocks (const std::string &hub_driver_key, unsigned port) const;
  bool is_shared (const std::string &hub_driver_key, unsigned port) const;
  /* Whether the device node with @driver_key is enabled (unknown: false). */
  bool is_enabled (const std::string &driver_key) const;

  /* Inspection. */
  std::vector<Request> requests () const;
  size_t count_requests (DWORD code) const;
  /* Requests of @code whose port is @port. */
  size_t count_requests (DWORD code, int port) const;
  void clear_requests ();
  void set_request_log_enabled (bool enabled);
  std::vector<StateChange> state_changes () const;
  void clear_state_changes ();
  /* How often a non-request function was called ("CM_Get_Child", ...). */
  size_t call_count (const std::string &function) const;

  /* Accounting of what callers took and have not released. */
  unsigned open_handles () const; /* files: controllers, hubs, filter */
  unsigned open_events () const;
  unsigned open_device_info_sets () const;
  unsigned open_registry_keys () const;
  unsigned pending_requests () const; /* issued, not yet completed */
  bool all_released () const;
  /* "handles 1 (\\.\UHFControl), events 0, ..." for test messages. */
  std::string open_resources () const;

  /* The Windows version check (g_win32_check_windows_version semantics). */
  bool check_windows_version (int major, int minor, int service_pack, GWin32OSType os_type) const;

  /* Used by the Win32 stand-ins. */
  MachineState &state () { return *state_; }

 private:
  std::unique_ptr<MachineState> state_;
};

/* Makes @machine the one that answers the Win32 calls (nullptr: an empty
 * machine with no devices and no filter driver).  Returns the previous. */
std::shared_ptr<Machine> install (std::shared_ptr<Machine> machine);
std::shared_ptr<Machine> installed ();

/* Sleep() of every machine lasts 1/@divisor of the time asked (1, the
 * default: as long as asked).  Fuzz targets shorten the service's pauses for
 * the hardware, which the simulated devices do not need, so that an input
 * that restarts a device does not wait a second. */
void set_sleep_divisor (unsigned divisor);

/* Installs a machine for the life of a scope and restores the previous. */
class ScopedInstall {
 public:
  explicit ScopedInstall (std::shared_ptr<Machine> machine) : previous_ (install (std::move (machine))) {}
  ~ScopedInstall () { install (std::move (previous_)); }
  ScopedInstall (const ScopedInstall &) = delete;
  ScopedInstall &operator= (const ScopedInstall &) = delete;

 private:
  std::shared_ptr<Machine> previous_;
};

/* A few lines per machine in tests. */
class MachineBuilder {
 public:
  MachineBuilder () = default;
  /* Adds a controller as given. */
  MachineBuilder &controller (HostController controller);
  /* A controller at "\\?\pci#sim_hc<n>#..." and \\.\HCD<n> (n counted
   * from 0) carrying @hub, with a made-up controller driver key. */
  MachineBuilder &root_hub (Hub hub);
  MachineBuilder &filter_driver (FilterDriver driver);
  MachineBuilder &windows_version (int major, int minor, int service_pack = 0);
  MachineBuilder &registry (const std::string &key, const std::string &name, const std::string &value);
  MachineBuilder &registry_list (const std::string &key, const std::string &name, std::vector<std::string> texts);
  MachineBuilder &registry_value (const std::string &key, const std::string &name, RegistryValue value);
  MachineBuilder &account (Account account);
  MachineSpec layout () const { return spec_; }
  std::shared_ptr<Machine> build () const;

 private:
  MachineSpec spec_;
};

/* Helpers for common shapes. */
Device make_device (uint16_t vendor_id, uint16_t product_id, std::string driver_key = {},
                    std::optional<std::string> product = std::nullopt);
Device make_hub_device (Hub hub, std::string driver_key = {});
/* One interface of a configuration: its class triple and, behind its
 * descriptor, @extra_bytes of class-specific descriptors (at most 255 bytes
 * each) that make the configuration as long as a test needs. */
struct Interface {
  std::array<uint8_t, 3> triple{};
  size_t extra_bytes = 0;
};
/* A whole configuration descriptor: the configuration descriptor (value
 * @value), then per interface its descriptor (number i, alternate setting
 * 0), its class-specific padding and one bulk IN endpoint.  Lengths above
 * 65535 bytes do not fit wTotalLength: the total is then cut to its low 16
 * bits, as a broken device would report it. */
std::vector<uint8_t> build_configuration (uint8_t value, const std::vector<Interface> &interfaces);
/* The UTF-16LE texts of a REG_MULTI_SZ value, each with its NUL, and the
 * list's closing NUL. */
std::vector<uint8_t> multi_sz (const std::vector<std::string> &texts);
/* A driver key of the USB setup class: "{36fc9e60-c465-11cf-8056-444553540000}\%04u". */
std::string usb_driver_key (unsigned instance);
/* A machine with about @nodes device records (controllers, hubs, devices),
 * for benchmarks. */
MachineSpec large_machine (unsigned nodes);

/* Request codes the machine answers (the same numbers the Windows drivers
 * use) and the drivers' layouts, for tests and for fault lists. */
using namespace kux::hub_driver;
using namespace kux::filter_driver;

namespace bytes {

/* UTF-16LE code units of @text (ASCII and UTF-8 alike), without terminator;
 * text that is not UTF-8 gives one unit per byte. */
std::vector<uint16_t> utf16_units (const std::string &text);

/* Reads UTF-16LE units from @b at @off up to a NUL unit or @max_units;
 * returns false when no terminator was found within them. */
bool read_utf16z (std::span<const uint8_t> b, size_t off, size_t max_units, std::string *out);

}  // namespace bytes

}  // namespace kux::sim

#endif /* !G_OS_WIN32 */
