# Turns files into a C++ source that holds them as byte arrays (run with cmake -P):
#   -DOUT=<generated .cpp> -DDIR=<folder> -DFILES=<names separated by ;>
# The source defines larkspire::localui::FindAsset over them, each with the content type
# of its extension.
set(entries "")
set(arrays "")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND arrays "const unsigned char kFile${i}[] = {${bytes}0};\n")
  string(APPEND entries
    "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.new "// Generated from ${DIR} at build time; do not edit.
#include \"localui/assets.h\"

namespace larkspire::localui {

namespace {
${arrays}
const Asset kAssets[] = {
${entries}};
}  // namespace

const Asset* FindAsset(std::string_view name) {
  for (const Asset& a : kAssets) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace larkspire::localui
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
