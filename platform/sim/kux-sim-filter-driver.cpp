/* The simulated filter driver: sharing ports, reads and writes of blocks. */
#include "platform/sim/kux-sim-state.h"

namespace kux::sim {

// Simulates a driver that lends USB ports to a handle and moves data blocks through them.
// filter_request is the entry point: sharing a port binds it to the handle, and later reads,
// writes and queries act on that binding. A read that finds nothing returns an Outcome with wait
// set; pump completes such reads once blocks are queued, and complete_due those that wait for a
// time. follow_shared_ports ends them when the device leaves. Nothing here locks mu_, so callers
// must serialise these calls.
bool
MachineState::parse_port_request (std::span<const uint8_t> in, PortKey *key)
{
  if (in.size () < kPortRequestSize)
    return false;
  std::string name;
  if (!bytes::read_utf16z (in, 0, kPortRequestHubNameUnits, &name) || name.empty ())
    return false;
  // Ports up to 255 are accepted; *key is written only once the whole request has passed.
  uint32_t port = le::read_u32 (in, kPortRequestPortOffset).value_or (0);
  if (port > 255)
    return false;
  *key = { name, port };
  return true;
}

/* Keeps a written block (the last kKeptWrittenBlocks of each port).  The
 * oldest kept block's storage takes the new one: no allocation per write
 * once the port has written a few. */
void
MachineState::keep_written (FilterPort &fp, std::span<const uint8_t> in)
{
  std::vector<uint8_t> kept;
  if (fp.written.size () >= kKeptWrittenBlocks)
    {
      // The storage must be moved out before pop_front destroys the element; assign then reuses
      // its capacity.
      kept = std::move (fp.written.front ());
      fp.written.pop_front ();
    }
  kept.assign (in.begin (), in.end ());
  fp.written.push_back (std::move (kept));
}

/* Writes the pending block of @fp into a read buffer. */
Outcome
MachineState::deliver (FilterPort &fp, std::span<uint8_t> out, bool stream)
{
  // Without stream the queue must not be empty, since front is taken unchecked; both callers test
  // that first.
  const std::vector<uint8_t> &block = stream ? *stream_block_ : fp.queue.front ();
  if (out.size () < kReadBufferHeaderSize)
    return { ERROR_INSUFFICIENT_BUFFER, 0, false };
  uint32_t needed = static_cast<uint32_t> (kReadBufferHeaderSize + block.size ());
  // The full size is written even when the block does not fit, so the reader can come back with a
  // buffer large enough. For that reason the block also stays queued on ERROR_MORE_DATA.
  le::write_u32 (out, kReadBufferNeededOffset, needed);
  if (needed > out.size ())
    return { ERROR_MORE_DATA, static_cast<DWORD> (kReadBufferHeaderSize), false };
  Outcome o{ ERROR_SUCCESS, needed, false };
  if (!block.empty ())
    memcpy (out.data () + kReadBufferHeaderSize, block.data (), block.size ());
  // The stream block is shared and is delivered again and again; only queued blocks are used up.
  if (!stream)
    fp.queue.pop_front ();
  return o;
}

Outcome
MachineState::paced_read (FilterPort &fp, std::span<uint8_t> out)
{
  const gint64 interval = spec_.filter_driver->block_interval_us;
  const gint64 now = g_get_monotonic_time ();
  /* The first block comes at once; a reader far behind loses the backlog. */
  if (fp.next_due_us == 0 || fp.next_due_us + 8 * interval < now)
    fp.next_due_us = now;
  if (now < fp.next_due_us)
    return { ERROR_SUCCESS, 0, true, fp.next_due_us };
  Outcome o = deliver (fp, out, true);
  // Advancing from the due time rather than from now keeps late reads from slowing the average
  // rate. A failed delivery does not advance it, so a retry gets its block at once.
  if (o.error == ERROR_SUCCESS)
    fp.next_due_us += interval;
  return o;
}

void
MachineState::complete_due (Pending &p)
{
  FilterPort &fp = *p.port;
  // Taken off the list first, since this read is either completed below or put back with a new due
  // time.
  std::erase_if (fp.waiting, [&p] (const std::shared_ptr<Pending> &w) { return w.get () == &p; });
  Outcome o = paced_read (fp, std::span<uint8_t> (p.out, p.out_size));
  if (o.wait)
    {
      /* Not due after all (the schedule moved): it waits on. */
      p.due_us = o.due_us;
      // The list holds shared pointers and only a plain reference is at hand, so the owning
      // pointer is fetched from pendings_.
      for (auto &[ov, pending] : pendings_)
        if (pending.get () == &p)
          fp.waiting.push_back (pending);
      return;
    }
  complete (p, o.error, o.bytes);
}

/* Hands queued blocks to waiting reads, oldest first. */
void
MachineState::pump (FilterPort &fp)
{
  while (!fp.queue.empty () && !fp.waiting.empty ())
    {
      auto p = fp.waiting.front ();
      fp.waiting.pop_front ();
      // A read that has already ended may still be listed; giving it a block would lose that
      // block.
      if (p->done)
        continue;
      // If the buffer is too small the read ends with the error, but the block stays at the front
      // for the next waiting read.
      Outcome o = deliver (fp, std::span<uint8_t> (p->out, p->out_size), false);
      complete (*p, o.error, o.bytes);
    }
}

/* A device that leaves a shared port ends the reads waiting for it and
 * takes its queued blocks along; one that arrives is ready after the
 * driver's usual number of polls. */
void
MachineState::follow_shared_ports ()
{
  const unsigned ready_after = spec_.filter_driver ? spec_.filter_driver->ready_after : 0;
  for (auto &[key, fp] : filter_ports_)
    {
      if (!fp.shared)
        continue;
      const bool present = device_at (key) != nullptr;
      // The absent flag makes each branch run once per change, not on every call.
      if (!present && !fp.absent)
        {
          fp.absent = true;
          fp.queue.clear ();
          for (auto &p : fp.waiting)
            if (!p->done)
              complete (*p, ERROR_DEVICE_NOT_CONNECTED, 0);
          fp.waiting.clear ();
        }
      else if (present && fp.absent)
        {
          fp.absent = false;
          // The countdown starts afresh, so a returning device has to be polled to readiness
          // again.
          fp.ready_left = ready_after;
        }
    }
}

void
MachineState::prepare_stream_block ()
{
  size_t size = spec_.filter_driver ? spec_.filter_driver->block_size : 0;
  auto block = std::make_shared<std::vector<uint8_t>> (size);
  // The pattern repeats every 256 bytes: byte 255 is 255 and byte 256 is 0 again. deliver
  // dereferences this block, so it must be prepared before the first stream read.
  for (size_t i = 0; i < size; i++)
    (*block)[i] = static_cast<uint8_t> (i & 0xff);
  stream_block_ = std::move (block);
}

Outcome
MachineState::filter_request (uintptr_t h, HandleInfo &hi, DWORD code, std::span<const uint8_t> in,
                              std::span<uint8_t> out)
{
  if (!spec_.filter_driver)
    return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
  FilterDriver &fd = *spec_.filter_driver;
  FilterPort *bound = hi.bound ? &filter_ports_[*hi.bound] : nullptr;
  switch (code)
    {
    case kIoctlUhfSharePort:
      {
        PortKey key;
        if (!parse_port_request (in, &key))
          return { ERROR_INVALID_PARAMETER, 0, false };
        if (hubs_by_key_.count (key.first) == 0)
          return { ERROR_FILE_NOT_FOUND, 0, false };
        FilterPort &fp = filter_ports_[key];
        // The same handle may share its port again, which restarts the readiness countdown;
        // another handle is refused while an owner is set.
        if (fp.shared && fp.owner != h && fp.owner != 0)
          return { ERROR_BUSY, 0, false };
        fp.shared = true;
        fp.owner = h;
        fp.ready_left = fd.ready_after;
        fp.absent = device_at (key) == nullptr;
        hi.bound = key;
        hi.bound_port = &fp;
        // The request is echoed back, cut to the output buffer; parse_port_request has made sure
        // that the input holds this much.
        size_t n = std::min (out.size (), kPortRequestSize);
        std::copy_n (in.begin (), n, out.begin ());
        return { ERROR_SUCCESS, static_cast<DWORD> (n), false };
      }
    case kIoctlUhfUnsharePort:
      {
        PortKey key;
        if (!parse_port_request (in, &key))
          return { ERROR_INVALID_PARAMETER, 0, false };
        auto it = filter_ports_.find (key);
        if (it == filter_ports_.end () || !it->second.shared)
          return { ERROR_INVALID_PARAMETER, 0, false };
        FilterPort &fp = it->second;
        // The entry is reset but stays in filter_ports_, because handles keep a pointer to it in
        // bound_port.
        fp.shared = false;
        fp.owner = 0;
        fp.queue.clear ();
        // Waiting reads for which ends_on_close is false are not aborted and stay listed.
        for (auto &p : fp.waiting)
          if (!p->done && ends_on_close (*p))
            complete (*p, ERROR_OPERATION_ABORTED, 0);
        std::erase_if (fp.waiting, [] (const std::shared_ptr<Pending> &p) { return p->done; });
        return { ERROR_SUCCESS, 0, false };
      }
    case kIoctlUhfNotifyStopped:
    case kIoctlUhfRestartDevice:
      {
        PortKey key;
        if (!parse_port_request (in, &key))
          return { ERROR_INVALID_PARAMETER, 0, false };
        if (code == kIoctlUhfNotifyStopped)
          return { ERROR_SUCCESS, 0, false };
        if (!fd.restart)
          return { ERROR_GEN_FAILURE, 0, false };
        state_changes_.push_back ({ StateChange::Via::kFilterDriver, key.first, key.second, 0 });
        return { ERROR_SUCCESS, 0, false };
      }
    case kIoctlUhfQueryReady:
      if (bound == nullptr || !bound->shared || bound->absent)
        return { ERROR_NOT_READY, 0, false };
      // Each poll uses up one count: with ready_after at 3, three polls answer ERROR_NOT_READY and
      // the fourth succeeds.
      if (bound->ready_left > 0)
        {
          bound->ready_left--;
          return { ERROR_NOT_READY, 0, false };
        }
      return { ERROR_SUCCESS, 0, false };
    case kIoctlUhfQueryDevicePresent:
      if (hi.bound && device_at (*hi.bound) != nullptr)
        return { ERROR_SUCCESS, 0, false };
      return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
    case kIoctlUhfNotifyReady:
      return { ERROR_SUCCESS, 0, false };
    case kIoctlUhfGetHardwareId:
      {
        const Device *d = hi.bound ? device_at (*hi.bound) : nullptr;
        if (d == nullptr)
          return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
        std::string text = d->hardware_id;
        if (text.empty ())
          {
            // Vendor 0x1234, product 0x00AB and revision 0x0100 give
            // USB\VID_1234&PID_00AB&REV_0100, which is 30 units and so needs 62 bytes with the
            // terminator.
            gchar *made = g_strdup_printf ("USB\\VID_%04X&PID_%04X&REV_%04X", d->vendor_id, d->product_id,
                                           d->bcd_device);
            text = made;
            g_free (made);
          }
        auto units = bytes::utf16_units (text);
        size_t needed = 2 * (units.size () + 1);
        if (out.size () < needed)
          return { ERROR_MORE_DATA, 0, false };
        // The loop runs one step past the text to write the terminating zero.
        for (size_t i = 0; i <= units.size (); i++)
          le::write_u16 (out, 2 * i, i < units.size () ? units[i] : 0);
        return { ERROR_SUCCESS, static_cast<DWORD> (needed), false };
      }
    case kIoctlUhfWriteData:
      if (bound == nullptr || !bound->shared || bound->absent)
        return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
      // Echo turns a write into a block to read back, and kNone keeps it for later inspection; in
      // stream mode it is accepted and dropped.
      if (fd.mode == FilterMode::kEcho)
        {
          bound->queue.emplace_back (in.begin (), in.end ());
          pump (*bound);
        }
      else if (fd.mode == FilterMode::kNone)
        keep_written (*bound, in);
      return { ERROR_SUCCESS, 0, false };
    case kIoctlUhfReadData:
      if (bound == nullptr || !bound->shared || bound->absent)
        return { ERROR_DEVICE_NOT_CONNECTED, 0, false };
      // The input must hold a read header as well, not only the output.
      if (out.size () < kReadBufferHeaderSize || in.size () < kReadBufferHeaderSize)
        return { ERROR_INSUFFICIENT_BUFFER, 0, false };
      if (fd.mode == FilterMode::kStream)
        return fd.block_interval_us > 0 ? paced_read (*bound, out) : deliver (*bound, out, true);
      // No due time is given, so this read waits until pump has a block for it.
      if (bound->queue.empty ())
        return { ERROR_SUCCESS, 0, true };
      return deliver (*bound, out, false);
    default:
      return { ERROR_INVALID_FUNCTION, 0, false };
    }
}

}  // namespace kux::sim
