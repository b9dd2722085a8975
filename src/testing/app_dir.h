// A fresh application folder for one test or benchmark, and the model entry
// that points the application at the fake OpenAI server. Header-only so that
// tests which link config, storage and log but not this library can use it.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/appdir.h"
#include "common/error.h"
#include "config/config.h"
#include "log/log.h"
#include "storage/db.h"

namespace vantrel::testing {

struct AppDirOptions {
  // The log goes to <dir>/log/vantrel.log until Close().
  bool log_to_file = false;
};

// VANTREL_APP_DIR points at <tmp>/vantrel-<name>-XXXXXX with a configuration
// loaded from there. Stop whatever still uses the database (agent tasks,
// services) before Close().
class TempAppDir {
 public:
  TempAppDir() = default;
  TempAppDir(const TempAppDir&) = delete;
  TempAppDir& operator=(const TempAppDir&) = delete;
  ~TempAppDir() { Close(); }

  Status Open(const std::string& name, AppDirOptions opts = {}) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("vantrel-" + name + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) {
      return Fail("create " + tmpl + ": " + std::generic_category().message(errno));
    }
    dir_ = tmpl;
    opts_ = opts;
    setenv("VANTREL_APP_DIR", dir_.c_str(), 1);
    ResetAppDirForTest();
    if (opts_.log_to_file) log::ResetForTest(dir_ + "/log/vantrel.log");
    config::ResetInitForTest();
    return config::Init();
  }

  // Closes the database, puts the environment back and removes the folder.
  void Close() {
    if (dir_.empty()) return;
    if (auto db = storage::GetDB()) db->Close();
    if (opts_.log_to_file) log::ResetForTest();
    unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  const std::string& Path() const { return dir_; }

 private:
  std::string dir_;
  AppDirOptions opts_;
};

// The "default" model entry served by the fake OpenAI server at base_url.
inline config::ModelConfig DefaultModelConfig(const std::string& base_url) {
  config::ModelConfig m;
  m.Name = "default";
  m.Provider = "openai";
  m.BaseURL = base_url;
  m.APIKey = "sk-test";
  m.Model = "gpt-test";
  return m;
}

}  // namespace vantrel::testing
