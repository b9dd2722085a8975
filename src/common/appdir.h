// Where the application keeps its files. Every component finds its folders
// through these functions.
#pragma once

#include <optional>
#include <string>

namespace vantrel {

// The application directory: VANTREL_APP_DIR when set (unchanged), else
// `.vantrel` beside the executable when it can be created and written, else
// `.vantrel` in the home folder, else the relative `.vantrel`.
//
// Decided once, at the first call, and kept for the life of the process: a
// probe that fails halfway through a run must not move sessions and the
// workspace away from the database that is already open.
std::string AppDir();

// `workspace`, `sessions` and `scheduler` under AppDir(); not created here.
std::string WorkspaceDir();
std::string SessionsDir();
std::string SchedulerDir();

// Programs the application may carry itself, under <AppDir>/runtime/bin.
// The path there of the named program (".exe" added on Windows).
std::string RuntimeBinPath(const std::string& name);
// RuntimeBinPath(name) when that is an executable file, else "" (a folder of
// that name is passed over).
std::string RuntimeBinFile(const std::string& name);
// The full path of an executable file found on PATH, or ""; a name holding a
// path separator is taken as it is.
std::string LookPath(const std::string& name);

// Tests: forget the decision so the next AppDir() decides again.
void ResetAppDirForTest();

namespace detail {
// The probe behind AppDir, steps 2 to 4, with the executable path and home
// folder given (nullopt: unknown).
std::string ProbeAppDir(const std::optional<std::string>& executable,
                        const std::optional<std::string>& home);
// Whether a file can be created in dir; the probe file is removed again.
bool IsWritable(const std::string& dir);
}  // namespace detail

}  // namespace vantrel
