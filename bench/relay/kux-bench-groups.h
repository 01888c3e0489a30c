/* The benchmark groups, one file each; each adds its rows to the report. */
#pragma once

#include "bench/relay/kux-bench-wire.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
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
void run_tls ();         /* 10: the direct route over TLS (kux-bench-tls.cpp) */
void run_allocations (); /* 11: heap allocations per packet, in process */

/* A service with @receivers sessions ("bench" alone, or "bench0"...) whose
 * remote ends are @remote_fds, and devices on ports 1..devices of the bench
 * hub, added to the sessions in turn; open() waits for every
 * UDR_DEVICE_ADDED.  @ids gets the device ids in the order announced, and
 * readers holds one reader per remote end. */
struct Session {
  ServiceProcess service;
  ControlClient control;
  std::vector<int> remote_fds;
  std::vector<std::unique_ptr<UdrReader>> readers;
  std::vector<int32_t> ids;

  Session () = default;
  Session (const Session &) = delete;
  Session &operator= (const Session &) = delete;
  ~Session ();

  bool open (const MachineOptions &machine, unsigned receivers = 1);
  /* The first session's remote end. */
  int remote_fd () const { return remote_fds.empty () ? -1 : remote_fds[0]; }
  UdrReader &reader () { return *readers[0]; }
  /* Reads the first session for the warm-up time; false if it ends. */
  bool warm_up ();
  /* Shuts the remote ends down (readers on other threads then end). */
  void shutdown_remote ();
};

/* Counts by @total() over the measurement window, after the warm-up:
 * per second. */
double rate_over_window (const std::function<uint64_t ()> &total);

/* Plain TCP: a thread that connects to @port and sends @block-sized sends
 * until @stop (or a time bound). */
std::thread tcp_writer (uint16_t port, size_t block, const std::atomic<bool> &stop);

}  // namespace kux::bench
