/* A fixture that runs the service in this process: the application
 * registered (start-up run) on a free loopback port, on the built-in
 * machine, driven by the test's own main loop iterations. */
#pragma once

#include <gtest/gtest.h>

#include "platform/kux-platform.h"
#include "platform/kux-sim-machine.h"
#include "service/kux-application.h"
#include "tests/support/kux-test-service.h"
#include "tests/support/kux-test-support.h"

namespace kux::test {

class InProcessService : public ::testing::Test {
 protected:
  void SetUp () override
  {
    app_ = kux::test::start_in_process_service ();
    ASSERT_NE (app_, nullptr);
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
