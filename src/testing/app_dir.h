// A fresh application folder for one test or benchmark, and the model entry
// that points the application at the fake OpenAI server. Header-only so that
// tests which link config, storage and log but not this library can use it.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "common/appdir.h"
#include "common/error.h"
#include "config/config.h"
#include "log/log.h"
#include "storage/db.h"
#include "testing/temp_dir.h"

namespace vantrel::testing {

struct AppDirOptions {
  // The log goes to <dir>/log/vantrel.log until Close().
  bool log_to_file = false;
  // Off for the tests of the configuration's own loading: the folder is
  // set and the configuration forgotten, not loaded.
  bool load_config = true;
};

// VANTREL_APP_DIR points at a TempDir (<tmp>/vantrel-<name>-XXXXXX) with a
// configuration loaded from there. Stop whatever still uses the database
// (agent tasks, services) before Close().
class TempAppDir {
 public:
  TempAppDir() = default;
  TempAppDir(const TempAppDir&) = delete;
  TempAppDir& operator=(const TempAppDir&) = delete;
  ~TempAppDir() { Close(); }

  Status Open(const std::string& name, AppDirOptions opts = {}) {
    Close();
    try {
      dir_.emplace(name);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    path_ = dir_->String();
    opts_ = opts;
    setenv("VANTREL_APP_DIR", path_.c_str(), 1);
    ResetAppDirForTest();
    if (opts_.log_to_file) log::ResetForTest(path_ + "/log/vantrel.log");
    config::ResetInitForTest();
    if (!opts_.load_config) return {};
    return config::Init();
  }

  // Closes the database, puts the environment back and removes the folder.
  void Close() {
    if (!dir_) return;
    if (auto db = storage::GetDB()) db->Close();
    if (opts_.log_to_file) log::ResetForTest();
    unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
    dir_.reset();
    path_.clear();
  }

  const std::string& Path() const { return path_; }

 private:
  std::optional<TempDir> dir_;
  std::string path_;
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
