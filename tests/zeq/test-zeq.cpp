/* The log call and the framed variant streams, over real loopback sockets. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <glib/gstdio.h>

#include "control/zeqpvq.h"
#include "service/zeq-gcommon.h"
#include "tests/support/kux-test-support.h"

using namespace kux::test;

namespace {

// The record is found by its formatted text, so the search also shows that the printf arguments
// were expanded.
TEST (ZeqLog, RecordCarriesDomainLevelFunctionAndLine)
{
  LogCapture capture;
  // Names the line of the log call directly below, so nothing may be inserted between the two.
  int line = __LINE__ + 1;
  KUX_LOG_WARNING ("There was a problem %s: %d", "here", 7);
  auto records = capture.find ("There was a problem here: 7");
  ASSERT_EQ (records.size (), 1u);
  EXPECT_EQ (records[0].domain, "ZEQ");
  EXPECT_EQ (records[0].level, G_LOG_LEVEL_WARNING);
  // TestBody is the method that the TEST macro generates around this block, so it is what the log
  // call sees as its function.
  EXPECT_EQ (records[0].function, "TestBody");
  EXPECT_EQ (records[0].line, line);
}

// A null argument for %s must come out as "(null)", and the capture must see records logged on a
// thread other than the one that created it.
TEST (ZeqLog, AbsentTextAndOtherThreads)
{
  LogCapture capture;
  const char *absent = nullptr;
  std::thread worker ([&] { KUX_LOG_INFO ("Receiver disconnected for session id: %s", absent); });
  // Joining first guarantees that the worker's record has been logged before the capture is
  // searched.
  worker.join ();
  KUX_LOG_DEBUG ("debug %d", 1);
  EXPECT_TRUE (capture.has ("Receiver disconnected for session id: (null)"));
  auto debug = capture.find ("debug 1");
  ASSERT_EQ (debug.size (), 1u);
  EXPECT_EQ (debug[0].level, G_LOG_LEVEL_DEBUG);
}

/* A run logged at once is the same records one by one to a writer that
 * takes each, from its call site; a run of none logs nothing. */
TEST (ZeqLog, RepeatedRecordsReachATestWriterEach)
{
  LogCapture capture;
  // Shares its text with the run below, so if a count of 0 logged anything the search would find
  // more than 5 records, or one with the wrong line.
  KUX_LOG_INFO_REPEATED (0, "UDR_DATA_PACKET");
  int line = __LINE__ + 1;
  KUX_LOG_INFO_REPEATED (5, "UDR_DATA_PACKET");
  auto records = capture.find ("UDR_DATA_PACKET");
  ASSERT_EQ (records.size (), 5u);
  for (const auto &record : records)
    {
      EXPECT_EQ (record.level, G_LOG_LEVEL_INFO);
      EXPECT_EQ (record.function, "TestBody");
      EXPECT_EQ (record.line, line);
    }
}

/* A test writer that itself uses the log (flushes it, logs a debug record)
 * is called outside the writer's lock: before, the record never returned. */
TEST (ZeqLog, TestWriterMayLogItself)
{
  // The counter is atomic because the writer runs on the logger thread while the test thread reads
  // the count at the end.
  struct State {
    std::atomic<int> calls{ 0 };
  } state;
  // The writer is passed as a plain function pointer, so the lambda captures nothing and reaches
  // the state through its data argument.
  zeq_log_set_test_writer (
      [] (GLogLevelFlags, const GLogField *, gsize, gpointer data) -> GLogWriterOutput {
        auto *s = static_cast<State *> (data);
        // Only the first call logs. Without this guard the nested debug record could call the
        // writer again, and so on without end.
        if (s->calls++ == 0)
          {
            zeq_log_flush ();
            KUX_LOG_DEBUG ("logged from inside the writer");
          }
        return G_LOG_WRITER_HANDLED;
      },
      &state);
  std::promise<void> done;
  std::thread logger ([&] {
    KUX_LOG_WARNING ("A record whose writer logs");
    done.set_value ();
  });
  // A bounded wait instead of a plain join: if the record never returned, join would hang the
  // whole test run.
  const bool returned = done.get_future ().wait_for (std::chrono::seconds (10)) == std::future_status::ready;
  if (!returned)
    {
      ADD_FAILURE () << "the record never returned: the writer waits on its own lock";
      // The stuck thread still refers to locals of this test, so the test may not return.
      // Detaching and leaving through _Exit ends the process without running destructors or exit
      // handlers.
      logger.detach ();
      std::_Exit (1);
    }
  logger.join ();
  // The writer holds a pointer to the local state, so it is removed before that state goes out of
  // scope.
  zeq_log_set_test_writer (nullptr, nullptr);
  EXPECT_GE (state.calls.load (), 1);
}

/* The per-packet info line logged on several threads at once, with other
 * records cutting its run now and then: every repeat shows exactly once,
 * as the run's first line or in a "... repeated N times" count, and the
 * count of a run is printed before the record that ended it. */
TEST (ZeqLog, RepeatsOnManyThreadsAreEachCountedOnceBeforeTheNextRecord)
{
  g_autofree gchar *dir = g_dir_make_tmp ("zeq-log-XXXXXX", nullptr);
  ASSERT_NE (dir, nullptr);
  g_autofree gchar *path = g_build_filename (dir, "service.log", nullptr);
  ASSERT_TRUE (zeq_log_set_file (path, nullptr));
  /* The lines go to standard error too: not into the test's output. */
  fflush (stderr);
  // Keeps a second descriptor for the real standard error, from which it is restored after the
  // run.
  const int saved_stderr = dup (2);
  const int null_fd = open ("/dev/null", O_WRONLY);
  // From here descriptor 2 refers to /dev/null by itself, which is why null_fd can be closed at
  // once.
  dup2 (null_fd, 2);
  close (null_fd);

  // Every thread logs kRepeats records whichever way it logs them, so the file must account for 4
  // * 20000 = 80000 in all.
  constexpr int kThreads = 4;
  constexpr int kRepeats = 20000;
  constexpr int kCuts = 50;
  KUX_LOG_WARNING ("Before the run");
  std::atomic<int> running{ kThreads };
  std::vector<std::thread> loggers;
  /* Half the threads log one record a call, half whole runs of them (a
   * batch's records counted at once), from a call site of their own. */
  for (int t = 0; t < kThreads; t++)
    loggers.emplace_back ([&, t] {
      // Threads 0 and 2 log singly, 1 and 3 in runs of 1, 2, ... 97 and then 1 again. The minimum
      // trims the last run so that the sum is exact: four full cycles make 4 * 4753 = 19012, runs
      // 1 to 43 bring it to 19958, and the next run of 44 is cut to 42, giving 20000.
      if (t % 2 == 0)
        for (int i = 0; i < kRepeats; i++)
          KUX_LOG_INFO ("UDR_DATA_PACKET");
      else
        for (int i = 0, n = 1; i < kRepeats; i += n, n = n % 97 + 1)
          KUX_LOG_INFO_REPEATED (std::min (n, kRepeats - i), "UDR_DATA_PACKET");
      running--;
    });
  int cuts = 0;
  // Stops at kCuts or when the last logger is done, whichever comes first, so cuts holds the
  // number really logged and is what the file is checked against.
  while (running.load () > 0 && cuts < kCuts)
    {
      KUX_LOG_WARNING ("A record in between");
      cuts++;
      // The pause of 200 microseconds gives the loggers time to build up runs between two cuts.
      g_usleep (200);
    }
  for (std::thread &logger : loggers)
    logger.join ();
  // A different message ends the last run, so that run's count has to be printed ahead of this
  // line; the scan below relies on it.
  KUX_LOG_WARNING ("After the run");
  zeq_log_flush ();

  // Anything still buffered must go out while descriptor 2 is /dev/null, or it would appear in the
  // test's output after the restore.
  fflush (stderr);
  dup2 (saved_stderr, 2);
  close (saved_stderr);
  // The log lets go of the file before it is read and deleted.
  ASSERT_TRUE (zeq_log_set_file (nullptr, nullptr));

  g_autofree gchar *text = nullptr;
  ASSERT_TRUE (g_file_get_contents (path, &text, nullptr, nullptr));
  g_unlink (path);
  g_rmdir (dir);
  g_auto (GStrv) lines = g_strsplit (text, "\n", -1);
  /* How many records of @message a line stands for: its own, or a run's
   * count (the records in between collapse too when nothing cuts them). */
  auto records_of = [] (const std::string &line, const std::string &message) -> guint64 {
    // The match is on the end of the line, so a line that carries a repeat count does not pass as
    // a single record.
    if (line.ends_with (": " + message))
      return 1;
    const std::string repeated = ": " + message + " ... repeated ";
    const size_t at = line.find (repeated);
    // Parsing stops at the first character that is not a digit: a line with ": UDR_DATA_PACKET ...
    // repeated 37 times" yields 37. A line about another message yields 0.
    return at == std::string::npos ? 0 : g_ascii_strtoull (line.c_str () + at + repeated.size (), nullptr, 10);
  };
  bool before = false, after = false;
  guint64 counted = 0, in_between = 0;
  for (gchar **line = lines; *line != nullptr; line++)
    {
      const std::string l = *line;
      if (l.ends_with ("Before the run"))
        before = true;
      if (!before)
        continue;
      if (l.ends_with ("After the run"))
        after = true;
      in_between += records_of (l, "A record in between");
      if (const guint64 n = records_of (l, "UDR_DATA_PACKET"); n > 0)
        {
          // A packet line after the closing record would mean that a run's count was printed later
          // than the record that ended it.
          EXPECT_FALSE (after) << l;
          counted += n;
        }
    }
  EXPECT_TRUE (after);
  EXPECT_EQ (in_between, static_cast<guint64> (cuts));
  // A lost repeat makes the sum too small and one counted twice makes it too large, so equality
  // checks both.
  EXPECT_EQ (counted, static_cast<guint64> (kThreads) * kRepeats);
}

/* A connected pair of loopback sockets: the test writes raw bytes on one end
 * and reads with the pvq reader on the other. */
struct SocketPair {
  LoopbackListener listener;
  GSocketConnection *client = nullptr;
  GSocketConnection *server = nullptr;

  SocketPair ()
  {
    // The connect completes through the listener's backlog before accept is called, so one thread
    // can do both in this order.
    client = connect_loopback (listener.port ());
    server = listener.accept ();
  }
  ~SocketPair ()
  {
    g_clear_object (&client);
    g_clear_object (&server);
  }
};

// Reads one message with a reader made for this call alone, and runs the main loop until the
// callback has stored the outcome. The caller owns the returned value; on failure it is null and
// the error is handed over through @error.
GVariant *
read_one (GSocketConnection *connection, const char *type, GError **error)
{
  g_autoptr (GInputStream)
      reader = pvq_bytes_input_stream_new (g_io_stream_get_input_stream (G_IO_STREAM (connection)));
  // Otherwise disposing of the reader on return would close the socket's input, and a second call
  // on the same connection could not read.
  g_filter_input_stream_set_close_base_stream (G_FILTER_INPUT_STREAM (reader), FALSE);
  struct State {
    GVariant *value = nullptr;
    GError *error = nullptr;
    bool done = false;
  } state;
  pvq_bytes_input_stream_read_variant_async (
      PVQ_BYTES_INPUT_STREAM (reader), type, G_PRIORITY_DEFAULT, nullptr,
      [] (GObject *source, GAsyncResult *result, gpointer user_data) {
        auto *st = static_cast<State *> (user_data);
        st->value = pvq_bytes_input_stream_read_variant_finish (PVQ_BYTES_INPUT_STREAM (source), result, &st->error);
        st->done = true;
      },
      &state);
  EXPECT_TRUE (run_until ([&] { return state.done; }));
  if (state.error != nullptr)
    g_propagate_error (error, state.error);
  return state.value;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, and
// the calling test goes on.
void
send_message (GSocketConnection *connection, GVariant *value)
{
  g_autoptr (GBytes) message = pvq_message_encode (value, nullptr);
  ASSERT_NE (message, nullptr);
  ASSERT_TRUE (write_all (connection, g_bytes_get_data (message, nullptr), g_bytes_get_size (message)));
}

TEST (ZeqPvq, WireFormatIsLengthThenNormalFormLittleEndian)
{
  // A new variant is floating. Sinking it gives the test its own reference, so the value can still
  // be compared after it was encoded.
  g_autoptr (GVariant) value = g_variant_ref_sink (g_variant_new ("(is)", 1, "Unknown command"));
  g_autoptr (GBytes) message = pvq_message_encode (value, nullptr);
  gsize size = 0;
  auto *data = static_cast<const guint8 *> (g_bytes_get_data (message, &size));
  // For this value the body is 4 bytes of integer plus 15 characters and a terminator, 20 in all,
  // so the message is 24 bytes and its header reads 20, 0, 0, 0.
  ASSERT_EQ (size, 4 + g_variant_get_size (value));
  // The length is put together byte by byte, so the check of the header does not depend on the
  // byte order of the machine.
  EXPECT_EQ (data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24, static_cast<int> (size - 4));
  EXPECT_EQ (memcmp (data + 4, g_variant_get_data (value), size - 4), 0);
}

// All bytes are sent before the first read, and each read_one call uses a new reader. Whatever a
// reader took beyond its own message would be lost with it, and the next read would fail.
TEST (ZeqPvq, BackToBackMessagesAreReadOneByOneWithoutReadingAhead)
{
  SocketPair pair;
  send_message (pair.client, g_variant_new ("(sv)", "first", g_variant_new_int32 (1)));
  send_message (pair.client, g_variant_new ("(sv)", "second", g_variant_new_string ("x")));
  const guint8 trailer[] = { 0xAB, 0xCD };
  ASSERT_TRUE (write_all (pair.client, trailer, sizeof trailer));

  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) first = read_one (pair.server, "(sv)", &error);
  ASSERT_NE (first, nullptr) << error->message;
  g_autoptr (GVariant) second = read_one (pair.server, "(sv)", &error);
  ASSERT_NE (second, nullptr) << error->message;
  const char *name = nullptr;
  g_autoptr (GVariant) inner = nullptr;
  // The "&s" borrows the string from the second message, so name is valid only as long as that
  // value lives; inner is a reference of its own.
  g_variant_get (second, "(&sv)", &name, &inner);
  EXPECT_STREQ (name, "second");

  /* The bytes after the second message are still in the socket. */
  guint8 rest[2] = {};
  ASSERT_TRUE (read_exactly (pair.server, rest, sizeof rest));
  EXPECT_EQ (rest[0], 0xAB);
  EXPECT_EQ (rest[1], 0xCD);
}

// One malformed or cut input: the raw bytes sent, whether the sender then closes, and the error
// code the reader must report.
struct BadInput {
  const char *name;
  std::vector<guint8> bytes;
  bool close_after;
  GIOErrorEnum code;
};

class ZeqPvqBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P (ZeqPvqBadInput, IsRefusedWithAClearError)
{
  const BadInput &input = GetParam ();
  SocketPair pair;
  if (!input.bytes.empty ())
    {
      ASSERT_TRUE (write_all (pair.client, input.bytes.data (), input.bytes.size ()));
    }
  // Closing lets the reader meet the end of the stream. In the other cases the connection stays
  // open, so the refusal must come from the bytes already sent and not from waiting for more.
  if (input.close_after)
    g_io_stream_close (G_IO_STREAM (pair.client), nullptr, nullptr);

  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) value = read_one (pair.server, "(sv)", &error);
  EXPECT_EQ (value, nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, input.code)) << error->message;
  // A bare code is not enough: the error must also carry a text of more than 10 characters.
  EXPECT_GT (strlen (error->message), 10u);
}

// Lengths are little-endian: 01 00 00 01 is 0x01000001, or 16777217, and 10 00 00 00 promises 16
// bytes of which only one arrives. Ending before any header byte is reported as a closed
// connection, ending later as partial input. The case names become test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (
    Cases, ZeqPvqBadInput,
    ::testing::Values (
        /* Refused from the header alone: nothing is allocated for the body. */
        BadInput{ "huge_length", { 0xFF, 0xFF, 0xFF, 0xFF }, false, G_IO_ERROR_MESSAGE_TOO_LARGE },
        BadInput{ "just_above_limit", { 0x01, 0x00, 0x00, 0x01 }, false, G_IO_ERROR_MESSAGE_TOO_LARGE },
        /* "(sv)" whose string has no terminator: not the normal form. */
        BadInput{ "not_normal_form", { 0x04, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd' }, false, G_IO_ERROR_INVALID_DATA },
        BadInput{ "empty_body", { 0x00, 0x00, 0x00, 0x00 }, false, G_IO_ERROR_INVALID_DATA },
        BadInput{ "closed_inside_header", { 0x10, 0x00 }, true, G_IO_ERROR_PARTIAL_INPUT },
        BadInput{ "closed_inside_body", { 0x10, 0x00, 0x00, 0x00, 'x' }, true, G_IO_ERROR_PARTIAL_INPUT },
        BadInput{ "closed_between_messages", {}, true, G_IO_ERROR_CONNECTION_CLOSED }),
    [] (const ::testing::TestParamInfo<BadInput> &info) { return std::string (info.param.name); });

// The consumed count includes the 4 header bytes. Even an empty message consumes 4, which leaves 0
// free to mark a refusal.
struct SplitCase {
  const char *name;
  std::vector<guint8> bytes;
  gsize consumed;    /* 0: refused */
  GIOErrorEnum code; /* when refused */
};

class ZeqPvqSplit : public ::testing::TestWithParam<SplitCase> {};

/* The in-memory decode entry takes exactly one whole message, whatever
 * follows it, and refuses a cut or oversized one the way the stream does. */
TEST_P (ZeqPvqSplit, TakesOneWholeMessage)
{
  const SplitCase &c = GetParam ();
  gsize consumed = 0;
  g_autoptr (GError) error = nullptr;
  g_autoptr (GBytes) body = pvq_message_split (c.bytes.data (), c.bytes.size (), &consumed, &error);
  if (c.consumed == 0)
    {
      EXPECT_EQ (body, nullptr);
      ASSERT_NE (error, nullptr);
      EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, c.code)) << error->message;
      return;
    }
  ASSERT_NE (body, nullptr) << error->message;
  EXPECT_EQ (consumed, c.consumed);
  // The body comes without its header: in "followed_by_more" 5 bytes are consumed, the body is 1
  // byte, and the three 9s are left alone.
  EXPECT_EQ (g_bytes_get_size (body), c.consumed - 4);
}

// The bodies are not checked against any type here, since splitting looks only at the length. An
// accepted case leaves its error code empty because the test does not read it.
INSTANTIATE_TEST_SUITE_P (
    Cases, ZeqPvqSplit,
    ::testing::Values (SplitCase{ "whole", { 2, 0, 0, 0, 'a', 0 }, 6, {} },
                       SplitCase{ "followed_by_more", { 1, 0, 0, 0, 'a', 9, 9, 9 }, 5, {} },
                       SplitCase{ "empty_body", { 0, 0, 0, 0 }, 4, {} },
                       SplitCase{ "cut_header", { 2, 0 }, 0, G_IO_ERROR_PARTIAL_INPUT },
                       SplitCase{ "cut_body", { 3, 0, 0, 0, 'a' }, 0, G_IO_ERROR_PARTIAL_INPUT },
                       SplitCase{ "too_large", { 0x01, 0x00, 0x00, 0x01 }, 0, G_IO_ERROR_MESSAGE_TOO_LARGE }),
    [] (const ::testing::TestParamInfo<SplitCase> &info) { return std::string (info.param.name); });

/* An empty body is the normal form of an empty array, and of nothing else
 * with a fixed size. */
TEST (ZeqPvq, EmptyBodyDecodesAsAnEmptyArrayOnly)
{
  g_autoptr (GBytes) empty = g_bytes_new (nullptr, 0);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GVariant) list = pvq_message_body_decode ("aa{sv}", empty, &error);
  ASSERT_NE (list, nullptr) << error->message;
  EXPECT_EQ (g_variant_n_children (list), 0u);
  // The error is still unset here, as the first decode succeeded. An "(is)" needs at least the 4
  // bytes of its integer, so no bytes at all cannot be one.
  g_autoptr (GVariant) status = pvq_message_body_decode ("(is)", empty, &error);
  EXPECT_EQ (status, nullptr);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
}

// Three writers share one socket stream and are started without waiting for each other. Their
// messages must arrive whole and in the order they were started.
TEST (ZeqPvq, WritesStartedTogetherDoNotInterleave)
{
  SocketPair pair;
  GOutputStream *base = g_io_stream_get_output_stream (G_IO_STREAM (pair.server));
  // A plain int is enough, because the callbacks run on the main loop of this thread.
  int completed = 0;
  // A text this long gives the socket the chance to take a message in pieces, where mixed writes
  // would show.
  std::string big (200000, 'x');
  for (int i = 0; i < 3; i++)
    {
      g_autoptr (GOutputStream) writer = pvq_bytes_output_stream_new (base);
      // Each writer is released while the others may still be writing, so its disposal must not
      // close the stream they share.
      g_filter_output_stream_set_close_base_stream (G_FILTER_OUTPUT_STREAM (writer), FALSE);
      pvq_bytes_output_stream_put_variant_async (
          PVQ_BYTES_OUTPUT_STREAM (writer), g_variant_new ("(is)", i, big.c_str ()), G_PRIORITY_DEFAULT, nullptr,
          [] (GObject *source, GAsyncResult *result, gpointer user_data) {
            EXPECT_TRUE (
                pvq_bytes_output_stream_put_variant_finish (PVQ_BYTES_OUTPUT_STREAM (source), result, nullptr));
            (*static_cast<int *> (user_data))++;
          },
          &completed);
    }
  g_autoptr (GInputStream)
      reader = pvq_bytes_input_stream_new (g_io_stream_get_input_stream (G_IO_STREAM (pair.client)));
  // The reads block, so they get a thread of their own: this thread has to run the main loop for
  // the writes to advance, and the writes need someone to drain the socket.
  std::thread client ([&] {
    for (int i = 0; i < 3; i++)
      {
        g_autoptr (GError) error = nullptr;
        g_autoptr (GVariant)
            value = pvq_bytes_input_stream_read_variant (PVQ_BYTES_INPUT_STREAM (reader), "(is)", nullptr, &error);
        ASSERT_NE (value, nullptr) << error->message;
        gint32 code = -1;
        const char *text = nullptr;
        g_variant_get (value, "(i&s)", &code, &text);
        EXPECT_EQ (code, i);
        EXPECT_EQ (strlen (text), big.size ());
      }
  });
  EXPECT_TRUE (run_until ([&] { return completed == 3; }));
  // The thread uses the reader and the text by reference, so it must end before they are
  // destroyed.
  client.join ();
}

TEST (ZeqPvq, RemoteAddressText)
{
  SocketPair pair;
  g_autofree char *text = pvq_io_stream_get_remote_address_string (G_IO_STREAM (pair.server));
  // The server's peer is the client, whose port the system chose, so only the address part can be
  // predicted.
  EXPECT_TRUE (g_str_has_prefix (text, "127.0.0.1:")) << text;

  g_autoptr (GSocketListener) listener = g_socket_listener_new ();
  g_autoptr (GInetAddress) loopback6 = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV6);
  g_autoptr (GSocketAddress) address6 = g_inet_socket_address_new (loopback6, 0);
  g_autoptr (GSocketAddress) effective = nullptr;
  // Where the IPv6 loopback cannot be bound, this part is skipped instead of failing. Port 0 asks
  // the system for a free port, which is then read from the effective address.
  if (g_socket_listener_add_address (listener, address6, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                     &effective, nullptr))
    {
      guint16 port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (effective));
      g_autoptr (GSocketClient) client = g_socket_client_new ();
      g_autofree char *target = g_strdup_printf ("[::1]:%u", port);
      g_autoptr (GSocketConnection) connection = g_socket_client_connect_to_host (client, target, 0, nullptr, nullptr);
      ASSERT_NE (connection, nullptr);
      g_autofree char *text6 = pvq_io_stream_get_remote_address_string (G_IO_STREAM (connection));
      // Seen from the client, the peer is the listener, so the whole text is known. The brackets
      // keep the colons of the address apart from the one before the port.
      EXPECT_EQ (std::string (text6), "[::1]:" + std::to_string (port));
    }

  // A stream built on memory has no socket and so no peer address; it must still give a printable
  // text.
  g_autoptr (GInputStream) in = g_memory_input_stream_new ();
  g_autoptr (GOutputStream) out = g_memory_output_stream_new_resizable ();
  g_autoptr (GIOStream) plain = g_simple_io_stream_new (in, out);
  g_autofree char *neutral = pvq_io_stream_get_remote_address_string (plain);
  EXPECT_STREQ (neutral, "(unknown peer)");
}

}  // namespace
