# Turns every file under ROOT into a byte array of one generated C++ file
# (OUT) that defines vantrel::server::assets::Web().
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(base "${f}" NAME)
  if(base MATCHES "^\\.")
    continue()
  endif()
  file(READ "${ROOT}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  if(hexlen EQUAL 0)
    set(bytes "0")
    set(size 0)
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    math(EXPR size "${hexlen} / 2")
  endif()
  string(APPEND arrays "alignas(8) const unsigned char kFile${i}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${f}\", std::span<const unsigned char>(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from web/ at build time; do not edit.
#include \"server/assets/assets.h\"

namespace vantrel::server::assets {
namespace {
${arrays}
const engine::EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

const engine::EmbeddedFS& Web() {
  static const engine::EmbeddedFS fs(kFiles);
  return fs;
}

}  // namespace vantrel::server::assets
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
