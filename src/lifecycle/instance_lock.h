// One running backend per application folder: an exclusive lock on
// <folder>/vantrel.lock, taken before the database, the scheduler or the
// listener are touched, and held until the backend has stopped.
#pragma once

#include <string>

#include "common/error.h"

namespace vantrel::lifecycle {

// The kind of the error LockAppDir returns for a folder in use.
inline constexpr ErrorKind kAlreadyRunning{"already running"};

// The lock file's name inside the application folder.
inline constexpr const char* kInstanceLockFile = "vantrel.lock";
// The folder of the notes of the holder's child processes (see
// platform::process::RecordChildrenIn).
inline constexpr const char* kChildrenFolder = "children";

// Takes the lock of dir (created when missing) for this process. Ok at once
// when this process already holds it; a lock held for another folder is
// released first. Once taken, the processes that an earlier holder killed
// (SIGKILL, a crash) left running are ended, and this process's children are
// noted until the lock goes. Fails with kAlreadyRunning (naming the folder and, when
// known, the holder's process id) while another process holds it.
Status LockAppDir(const std::string& dir);
// Whether this process holds the lock of dir.
bool HoldsAppDir(const std::string& dir);
// Lets the lock go, e.g. before a restart starts the successor process.
void UnlockAppDir();

}  // namespace vantrel::lifecycle
