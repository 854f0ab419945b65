// The page's files, built into the executable from the folder web/ at build time.
#pragma once

#include <string_view>

namespace larkspire::localui {

struct Asset {
  std::string_view name;          // "index.html", "app.js", "style.css"
  std::string_view content_type;  // from the name's extension
  std::string_view body;
};

// The file of that name, or null.
const Asset* FindAsset(std::string_view name);

}  // namespace larkspire::localui
