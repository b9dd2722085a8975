// The one download of the installers: a file fetched whole or not at all,
// with retries on trouble that may pass, and its SHA-256 check.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"

namespace vantrel::bootstrap {

// One whole request, body included.
inline constexpr std::chrono::seconds kDownloadTimeout{300};
inline constexpr int kDownloadTries = 3;

// How the waits between tries are spent; tests put their own in place
// (nullptr: back to sleeping).
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void SetDownloadSleeperForTest(Sleeper sleeper);

struct Attempt {
  Status status;
  bool retryable = false;
};

// One try: GET url; with 200 the body goes into "<dest>.part-*" (created
// exclusively next to dest), which replaces dest only once the body is
// whole. Another status is "HTTP <n>", retryable for 408, 429 and 5xx; so
// is a transport failure or a body cut short. Nothing partial stays.
Attempt DownloadFileAttempt(const std::string& url, const std::string& dest);

// Up to three tries, waiting 1 s after the first failed one and 2 s after the
// second; a failure that is not retryable ends it at once, unchanged.
// After the third: "download failed after 3 attempts: <last error>".
Status DownloadFile(const std::string& url, const std::string& dest);

// "SHA256 mismatch: got <computed>, want <expected>" unless the file's digest
// equals expected (hexadecimal, any letter case).
Status VerifyFileSHA256(const std::string& path, const std::string& expected);

// "scheme://user:secret@host/..." with the secret shown as "xxxxx".
std::string RedactURL(const std::string& url);

}  // namespace vantrel::bootstrap
