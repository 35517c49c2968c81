// Gives the chat page bytes that app/CMakeLists.txt embeds at build time.
#include "app/web_server/chat_page.hpp"

#include "generated/chat_page_html.hpp"

namespace vorn {

std::string_view chat_page_html() {
    return std::string_view(reinterpret_cast<const char*>(embedded::chat_page_html), sizeof embedded::chat_page_html);
}

}  // namespace vorn
