/* Runs every command of the walkthrough (docs/walkthrough.md, the README's
 * walkthrough section) in its order, as a user on a fresh machine would:
 * build and install into a home of its own, then the service, kux-remote
 * and kuxctl from that install.
 *
 * Two things differ from a user's run, so that the test can run beside
 * others: the build directory is a temporary one, and the fixed ports (5475
 * and 7000) are replaced by free ones (kux-remote takes one itself, so no
 * other process can take it first).  A command the test does not know
 * how to run fails it, so the walkthrough cannot grow a command that no
 * test runs. */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/kux-test-control-client.h"
#include "tests/support/kux-test-support.h"
#include "tests/tools/tool-process.h"

using namespace kux::test;

namespace {

/* The "$ " lines of the ```console blocks of the walkthrough section, in
 * order: README.md's "## Walkthrough" section once it holds one, else
 * docs/walkthrough.md. */
std::vector<std::string>
walkthrough_commands ()
{
  std::string path = KUX_SOURCE_ROOT "/README.md";
  bool readme = true;
  {
    std::ifstream file (path);
    std::stringstream text;
    text << file.rdbuf ();
    if (text.str ().find ("\n## Walkthrough") == std::string::npos)
      {
        path = KUX_SOURCE_ROOT "/docs/walkthrough.md";
        readme = false;
      }
  }
  std::ifstream file (path);
  std::vector<std::string> commands;
  std::string line;
  bool in_console = false, in_section = !readme;
  while (std::getline (file, line))
    {
      if (readme && line.rfind ("## ", 0) == 0)
        in_section = line.rfind ("## Walkthrough", 0) == 0;
      if (!in_section)
        continue;
      if (line.rfind ("```", 0) == 0)
        in_console = !in_console && line == "```console";
      else if (in_console && line.rfind ("$ ", 0) == 0)
        commands.push_back (line.substr (2));
    }
  return commands;
}

bool
starts_with (const std::string &text, const std::string &prefix)
{
  return text.rfind (prefix, 0) == 0;
}

class Walkthrough : public ::testing::Test {
 protected:
  void SetUp () override
  {
    g_autoptr (GError) error = nullptr;
    g_autofree char *dir = g_dir_make_tmp ("kux-walkthrough-XXXXXX", &error);
    ASSERT_NE (dir, nullptr) << error->message;
    home_ = dir;
    build_ = home_ + "/build";
  }
  void TearDown () override
  {
    /* Processes first, then their files. */
    background_.clear ();
    std::string out, err;
    run_tool ({ "rm", "-rf", home_ }, &out, &err);
  }

  /* The command as the test runs it: temporary build directory, free
   * ports, and the exports of earlier lines. */
  std::string adapt (std::string command)
  {
    std::istringstream words (command);
    std::string word, adapted;
    while (std::getline (words, word, ' '))
      {
        if (word == "build")
          word = build_;
        else if (word == "127.0.0.1:7000")
          word = "127.0.0.1:" + std::to_string (remote_port_);
        adapted += (adapted.empty () ? "" : " ") + word;
      }
    command = adapted;
    if (command == "kux-usbservice" || starts_with (command, "kux-usbservice "))
      command += " --control-port " + std::to_string (control_port_);
    else if (starts_with (command, "kux-remote"))
      command += " --port 0";
    else if (starts_with (command, "kuxctl "))
      command.insert (7, "--port " + std::to_string (control_port_) + " ");
    return exports_ + "exec " + command;
  }

  std::unique_ptr<ToolProcess> start (const std::string &command)
  {
    return std::make_unique<ToolProcess> (std::vector<std::string>{ "/bin/sh", "-c", adapt (command) },
                                          std::vector<std::string>{ "HOME=" + home_ }, KUX_SOURCE_ROOT);
  }

  int run (const std::string &command, std::string *out, guint timeout_ms = 600000)
  {
    auto process = start (command);
    int status = process->wait_exit (timeout_ms);
    *out = process->out ();
    if (status != 0)
      ADD_FAILURE () << "'" << command << "' exited " << status << "\n" << process->out () << process->err ();
    return status;
  }

  std::string home_, build_, exports_, stick_;
  guint16 control_port_ = unused_loopback_port ();
  guint16 remote_port_ = 0; /* the one kux-remote reports */
  std::vector<std::unique_ptr<ToolProcess>> background_;
};

TEST_F (Walkthrough, EveryCommandWorksAsWritten)
{
  std::vector<std::string> commands = walkthrough_commands ();
  ASSERT_FALSE (commands.empty ());

  ToolProcess *service = nullptr, *remote = nullptr, *share = nullptr;
  bool shared_and_stopped = false;

  /* The edits of the machine file that unplug the stick and plug it in
   * again, as the walkthrough describes them. */
  auto edit_machine = [&] (bool unplug) {
    std::string path = home_ + "/machine.json";
    g_autofree char *text = nullptr;
    ASSERT_TRUE (g_file_get_contents (path.c_str (), &text, nullptr, nullptr));
    std::string machine = text;
    if (unplug)
      {
        const size_t start = machine.find ("\"1\": {");
        const size_t end = machine.find ("},", start);
        ASSERT_NE (start, std::string::npos);
        ASSERT_NE (end, std::string::npos);
        stick_ = machine.substr (start + 5, end + 1 - (start + 5));
        machine.replace (start + 5, end + 1 - (start + 5), "null");
      }
    else
      {
        const size_t at = machine.find ("\"1\": null");
        ASSERT_NE (at, std::string::npos);
        machine.replace (at + 5, 4, stick_);
      }
    ASSERT_TRUE (g_file_set_contents (path.c_str (), machine.c_str (), -1, nullptr));
  };

  /* "Press Ctrl-C in the third terminal": once data has flowed, the stick
   * has been unplugged and has come back by itself. */
  auto stop_share = [&] {
    ASSERT_NE (share, nullptr);
    ASSERT_NE (remote, nullptr);
    EXPECT_TRUE (share->wait_for_output ("  0781:5567  connected  (id ", 30000)) << share->out () << share->err ();
    EXPECT_TRUE (run_until ([&] { return blocks_back (remote->out ()) >= 100; }, 60000)) << remote->out ();
    edit_machine (true);
    EXPECT_TRUE (share->wait_for_output ("  0781:5567  removed; kept, waiting for the device to come back", 20000))
        << share->out ();
    EXPECT_TRUE (remote->wait_for_output ("UDR_DEVICE_REMOVED id 1")) << remote->out ();
    edit_machine (false);
    EXPECT_TRUE (share->wait_for_output ("  0781:5567  connected  (id 2)", 20000)) << share->out () << share->err ();
    /* A rate line of the new device: its blocks come back too. */
    EXPECT_TRUE (remote->wait_for_output ("  id 2: ", 30000)) << remote->out ();
    share->signal (SIGINT);
    EXPECT_EQ (share->wait_exit (), 0) << share->out () << share->err ();
    EXPECT_NE (share->out ().find ("  0781:5567  not shared"), std::string::npos) << share->out ();
    EXPECT_TRUE (remote->wait_for_output ("UDR_DEVICE_REMOVED id ")) << remote->out ();
    shared_and_stopped = true;
  };

  for (const std::string &command : commands)
    {
      SCOPED_TRACE (command);
      std::string out;
      if (starts_with (command, "export "))
        {
          exports_ += command + "; ";
        }
      else if (command == "./scripts/setup.sh" || starts_with (command, "meson ") || starts_with (command, "cp "))
        {
          ASSERT_EQ (run (command, &out), 0);
        }
      else if (starts_with (command, "kux-usbservice"))
        {
          /* Until it answers with the tree of its first enumeration; a new
           * port when another process took this one before the service
           * bound it. */
          bool answers = false;
          for (int attempt = 0; attempt < 5 && !answers; attempt++)
            {
              background_.push_back (start (command));
              service = background_.back ().get ();
              ASSERT_TRUE (run_until (
                  [&] {
                    GSocketConnection *connection = connect_loopback (control_port_);
                    if (connection != nullptr)
                      g_object_unref (connection);
                    return connection != nullptr || !service->running ();
                  },
                  20000))
                  << service->err ();
              answers = service->running ();
              if (!answers)
                {
                  service->wait_exit ();
                  ASSERT_NE (service->err ().find ("Address already in use"), std::string::npos) << service->err ();
                  control_port_ = unused_loopback_port ();
                }
            }
          ASSERT_TRUE (answers) << service->err ();
          ASSERT_TRUE (run_until (
              [&] {
                ControlClient client (control_port_, ControlClient::kBlocking);
                g_autoptr (GVariant) tree = client.request ("get-usb-tree", nullptr, "aa{sv}", 5000);
                if (tree != nullptr && g_variant_n_children (tree) > 0)
                  return true;
                run_for (20);
                return false;
              },
              20000))
              << service->err ();
        }
      else if (starts_with (command, "kux-remote"))
        {
          background_.push_back (start (command));
          remote = background_.back ().get ();
          ASSERT_TRUE (remote->wait_for_output (" as ")) << remote->err ();
          remote_port_ = listening_port (remote->out ());
          ASSERT_NE (remote_port_, 0) << remote->out ();
        }
      else if (starts_with (command, "kuxctl share "))
        {
          background_.push_back (start (command));
          share = background_.back ().get ();
        }
      else if (starts_with (command, "kuxctl "))
        {
          if (share != nullptr && !shared_and_stopped)
            stop_share ();
          ASSERT_EQ (run (command, &out, 30000), 0);
          if (command == "kuxctl tree")
            EXPECT_NE (out.find ("  1-1  Cruzer Blade  0781:5567  class 08/06/50  "), std::string::npos) << out;
          else if (command == "kuxctl tree --json")
            EXPECT_EQ (out.rfind ("[\n", 0), 0u) << out;
          else
            EXPECT_FALSE (out.empty ());
        }
      else
        {
          FAIL () << "the walkthrough test does not know how to run '" << command << "'";
        }
    }

  /* The installed files the walkthrough names. */
  for (const char *path :
       { "/.local/bin/kux-usbservice", "/.local/bin/kuxctl", "/.local/bin/kux-remote",
         "/.local/share/kux-usbservice/machines/builtin.json", "/.local/lib/systemd/system/kux-usbservice.service",
         "/.local/share/bash-completion/completions/kuxctl" })
    EXPECT_TRUE (g_file_test ((home_ + path).c_str (), G_FILE_TEST_EXISTS)) << path;
  /* `man kuxctl` finds its page through PATH, as it would for the user
   * (where man is installed at all). */
  g_autofree char *man = g_find_program_in_path ("man");
  for (const char *page : { "kuxctl", "kux-remote", "kux-usbservice" })
    {
      const std::string installed = home_ + "/.local/share/man/man1/" + page + ".1";
      EXPECT_TRUE (g_file_test (installed.c_str (), G_FILE_TEST_EXISTS)) << installed;
      std::string out;
      if (man != nullptr && run (std::string ("man -w ") + page, &out, 30000) == 0)
        {
          EXPECT_EQ (out, installed + "\n");
        }
    }

  std::string unit = home_ + "/.local/lib/systemd/system/kux-usbservice.service";
  g_autofree char *analyze = g_find_program_in_path ("systemd-analyze");
  if (analyze != nullptr)
    {
      std::string out, err;
      EXPECT_EQ (run_tool ({ analyze, "verify", unit }, &out, &err), 0) << out << err;
    }

  /* The closing paragraph: Ctrl-C for kux-remote, then the service. */
  ASSERT_NE (service, nullptr);
  ASSERT_NE (remote, nullptr);
  if (!shared_and_stopped)
    stop_share ();
  remote->signal (SIGINT);
  EXPECT_EQ (remote->wait_exit (), 0) << remote->out ();
  EXPECT_NE (remote->out ().find (": no loss or corruption"), std::string::npos) << remote->out ();
  EXPECT_NE (remote->out ().find ("UDR_CONNECT_ESTABLISHED_ANSWER id 1, session demo"), std::string::npos)
      << remote->out ();
  service->signal (SIGINT);
  EXPECT_EQ (service->wait_exit (), 0) << service->err ();
}

}  // namespace
