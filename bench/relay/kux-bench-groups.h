/* The benchmark groups, one file each; each adds its rows to the report. */
#pragma once

#include "bench/relay/kux-bench-wire.h"

#include <cstdint>
#include <vector>

namespace kux::bench {

void run_throughput ();  /* 1, 2, 7: both directions, one device, CPU */
void run_latency ();     /* 3: echo round trip */
void run_hid ();         /* 8: rate-limited devices */
void run_scale ();       /* 4: many devices and sessions */
void run_pending ();     /* 4b: devices holding pending reads */
void run_control ();     /* 5: control plane */
void run_memory ();      /* 6: resident memory */
void run_driver_cost (); /* 9: the simulated driver's own cost */

/* A service with one session whose remote end is @remote_fd, and devices on
 * ports 1..devices of the bench hub added to it; open() waits for every
 * UDR_DEVICE_ADDED.  @ids gets the device ids in port order. */
struct Session {
  ServiceProcess service;
  ControlClient control;
  int remote_fd = -1;
  std::vector<int32_t> ids;

  Session () = default;
  Session (const Session &) = delete;
  Session &operator= (const Session &) = delete;
  ~Session ();

  bool open (const MachineOptions &machine, UdrReader **reader_out);
};

}  // namespace kux::bench
