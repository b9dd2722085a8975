/*
 * Runs the process-wide cleaner and logs a failure instead of returning it.
 */
#include "server/cleanup.h"

#include "log/log.h"

namespace vantrel::server {

void RunProcessCleanup() {
  if (Status s = ProcessCleaner().ExecuteAndClear(); !s) {
    log::Infof("[cleanup] 进程资源清理出错: {}", s.error());
  }
}

}  // namespace vantrel::server
