// Downloads and exports of the desktop page, saved where the user chooses in
// the native save dialog. Answers are result records, never errors.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/webview/webview.h"

namespace vantrel::desktop {

struct SaveResult {
  bool success = false;
  std::string message;
  std::string path;  // only on success
};
// {"success":…,"message":…,"path":…} with path left out when empty.
std::string SaveResultJSON(const SaveResult& r);

// The last element of a suggested name, so a name from a server or a page
// ("../../x") never points the dialog elsewhere; "" when nothing usable is left.
std::string LastPathElement(const std::string& name);

// The filename parameter of a Content-Disposition value; "" when the value
// does not parse or has none.
std::string DispositionFilename(const std::string& header);

class DownloadService {
 public:
  void SetApp(platform::webview::App* app) { app_ = app; }

  SaveResult DownloadFile(const std::string& url, const std::string& file_name);
  SaveResult SaveStringToFile(const std::string& content, const std::string& file_name);

  // "main.DownloadService.<Method>".
  std::vector<platform::webview::Binding> Bindings();

 private:
  std::atomic<platform::webview::App*> app_{nullptr};
};

}  // namespace vantrel::desktop
