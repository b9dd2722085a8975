// The backend entry point: configuration, database and log, then wait for
// SIGINT/SIGTERM. The lifecycle and the HTTP server take over this body.
#include <csignal>
#include <cstdio>

#include "common/appdir.h"
#include "config/config.h"
#include "g/cleanup.h"
#include "log/log.h"
#include "storage/db.h"
#include "version/version.h"

int main() {
  using namespace vantrel;
  // Block the signals before any thread starts so every thread inherits the
  // mask and sigwait below is the one place that receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  (void)config::Init();
  log::Printf("[lifecycle] vantrel {} starting in {}", version::Get().String(), AppDir());
  if (!storage::GetDB()) log::Warnf("[db] the database is not open; settings are not saved");
  std::printf("vantrel %s: application directory %s\n", version::Get().String().c_str(),
              AppDir().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  log::Printf("[lifecycle] received signal {}, stopping", sig);
  g::RunProcessCleanup();
  if (auto db = storage::GetDB()) db->Close();
  log::Printf("[lifecycle] stopped");
  std::puts("stopped");
  return 0;
}
