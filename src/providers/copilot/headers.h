// What the Copilot files share: the editor's identity headers and the
// device folder.
#pragma once

#include <string>

#include "common/error.h"
#include "platform/http/headers.h"

namespace vantrel::providers::copilot {

// The five editor-identity headers, sent to GitHub and to Copilot.
void SetEditorHeaders(platform::http::Headers& h);

// <application directory>/device; EnsureDeviceDir makes it (0700).
std::string DeviceDir();
Status EnsureDeviceDir();

void ResetDeviceIDForTest();

}  // namespace vantrel::providers::copilot
