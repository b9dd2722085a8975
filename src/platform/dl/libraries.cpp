// The libraries bound on first use, by the SONAMEs the build found.
#include "platform/dl/gumbo.h"
#include "platform/dl/libarchive.h"
#include "platform/dl/libcurl.h"
#include "platform/dl/libgit2.h"
#include "platform/dl/libpng.h"
#include "platform/dl/libqrencode.h"
#include "platform/dl/libssh.h"
#include "platform/dl/libzip.h"
#include "platform/dl/openssl.h"

namespace vantrel::platform::dl {

// constinit makes the compiler refuse a definition that needs start-up code, so these objects are
// ready before any dynamic initialiser in another source file could use them.
constinit Library libgit2{VANTREL_SONAME_GIT2};
constinit Library libssh{VANTREL_SONAME_SSH};
constinit Library libarchive{VANTREL_SONAME_ARCHIVE};
constinit Library libzip{VANTREL_SONAME_ZIP};
constinit Library gumbo{VANTREL_SONAME_GUMBO};
constinit Library libcurl{VANTREL_SONAME_CURL};
// OpenSSL ships as two shared libraries, so each gets its own object and a digest needs only this
// one.
constinit Library libcrypto{VANTREL_SONAME_CRYPTO};
constinit Library libssl{VANTREL_SONAME_SSL};
constinit Library libqrencode{VANTREL_SONAME_QRENCODE};
constinit Library libpng{VANTREL_SONAME_PNG};

}  // namespace vantrel::platform::dl
