// The whole set of processes a command started, found on POSIX systems by
// session, group and parentage, and ended together. Every command's first
// process is a child subreaper, so orphans of the command stay below it while
// it runs; once it has ended they come to this program (itself a subreaper
// after BecomeChildSubreaper) and are still found as adopted orphans.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

namespace vantrel::platform::process::tree {

// The environment entry that marks a detached start and all it runs: those
// are meant to outlive their start, so adopted orphans carrying it are left
// alone.
inline constexpr const char* kDetachedMark = "VANTREL_DETACHED_COMMAND=1";

// Serialises starting children, reaping and ending trees, so that a child is
// registered before anything can mistake it for an orphan.
std::mutex& Mu();

// Children this library waits for itself; the orphan reaper leaves them to
// their waiter. The caller holds Mu().
void RegisterLocked(pid_t pid);
void UnregisterLocked(pid_t pid);

// Kills every process of the command whose first process is root (not yet
// reaped): its descendants by parentage, the members of its session and
// group, and adopted orphans that belong to no running or detached command;
// root itself too when kill_root. Returns once none is left alive (bounded
// by a few seconds). The caller holds Mu().
void EndLocked(pid_t root, bool kill_root);

// Starts the periodic reaping of adopted orphans nobody waits for (once).
void StartOrphanReaper();

// The note of a started child (see RecordChildrenIn): its path, or empty when
// no folder is set or the note could not be written, which only costs the
// sweep after a crash.
std::string Note(pid_t pid);
void RemoveNote(const std::string& path);
void SetNotesDir(std::string dir);
int EndNoted(const std::string& dir);

}  // namespace vantrel::platform::process::tree
