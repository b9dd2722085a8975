# Turns every file under ROOT (less SKIP) and EXTRA into a byte array of one
# generated C++ file (OUT) that defines vantrel::server::assets::FUNC().
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/embed_files.cmake")
file(WRITE "${OUT}.tmp"
"// Generated at build time; do not edit.
#include \"server/assets/assets.h\"

namespace vantrel::server::assets {
namespace {
${arrays}
const engine::EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

const engine::EmbeddedFS& ${FUNC}() {
  static const engine::EmbeddedFS fs(kFiles);
  return fs;
}

}  // namespace vantrel::server::assets
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
