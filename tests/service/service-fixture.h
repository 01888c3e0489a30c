/* A fixture that runs the service in this process: the application
 * registered (start-up run) on a free loopback port, on the built-in
 * machine, driven by the test's own main loop iterations. */
#pragma once

#include <gtest/gtest.h>

#include "platform/kux-platform.h"
#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"
#include "tests/support/kux-test-support.h"

namespace kux::test {

class InProcessService : public ::testing::Test {
 protected:
  void SetUp () override
  {
    app_ = kux_application_new ();
    g_application_set_flags (G_APPLICATION (app_), G_APPLICATION_NON_UNIQUE);
    g_object_set (app_, "control-port", 0u, nullptr);
    g_application_set_default (G_APPLICATION (app_));
    ASSERT_TRUE (g_application_register (G_APPLICATION (app_), nullptr, nullptr));
    port_ = kux_application_get_bound_port (app_);
    ASSERT_NE (port_, 0);
    machine_ = kux::sim::installed ();
    ASSERT_TRUE (machine_ != nullptr);
  }

  void TearDown () override
  {
    g_application_set_default (nullptr);
    g_clear_object (&app_);
    /* Closes that the disposals started finish on workers; then stop the
     * platform, as the host's shutdown would. */
    run_for (200);
    kux_platform_stop ();
  }

  LogCapture log_;
  KuxApplication *app_ = nullptr;
  guint16 port_ = 0;
  std::shared_ptr<kux::sim::Machine> machine_;
};

}  // namespace kux::test
