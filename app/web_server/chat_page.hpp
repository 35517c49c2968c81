// The chat page document (app/web/index.html), compiled into the program.
#pragma once

#include <string_view>

namespace vorn {

// The same bytes for every request, never read from disk.
std::string_view chat_page_html();

}  // namespace vorn
