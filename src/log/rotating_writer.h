// A log file that is rotated by size. Rotated files are named after the UTC
// time of the rotation (vantrel-2026-03-01T08-15-30.250.log), gzip-compressed,
// and pruned by count and age in a background task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace vantrel::log {

struct RotatingOptions {
  std::string path;                                  // e.g. <app dir>/log/vantrel.log
  int64_t max_size = 10 * 1024 * 1024;               // bytes per file
  int max_backups = 30;                              // rotated files kept (0: no limit)
  std::chrono::hours max_age{7 * 24};                // rotated files older are removed (0: keep)
  bool compress = true;                              // gzip rotated files
  std::function<std::chrono::system_clock::time_point()> now;  // for tests; default: the clock
};

class RotatingWriter {
 public:
  explicit RotatingWriter(RotatingOptions options);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes data whole; rotates first when it would grow the file beyond the
  // size limit. The file and its folder are created on the first write.
  Status Write(std::string_view data);

  // Waits until the background clean-up has nothing left to do.
  void WaitForCleanup();

  // The rotated file name for a rotation at t (without ".gz").
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  Status openLocked(size_t incoming);
  Status rotateLocked();
  void requestCleanup();
  void cleanupLoop(std::stop_token stop);
  void cleanupOnce();

  RotatingOptions options_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable_any cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  std::jthread cleanup_thread_;
};

}  // namespace vantrel::log
