// Compact JSON writing with the page protocol's escapes, and strict whole-text reading.
#include "app/protocol/json_text.hpp"

#include <vector>

#include "core/text.hpp"

namespace vorn {

namespace {

void append_escaped_valid(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    if (is_valid_utf8(text))
        append_escaped_valid(out, text);
    else
        append_escaped_valid(out, utf8_lossy(text));
}

namespace {

using Json = nlohmann::json;

// Scalars only: numbers and booleans in nlohmann's compact form.
void append_scalar(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); break;
        case Json::value_t::null:
        case Json::value_t::binary:     // never produced by the reader
        case Json::value_t::discarded: out += "null"; break;
        default: out += value.dump(); break;
    }
}

}  // namespace

// Iterative, because values copied from a peer's payload may nest deeply.
void append_json(std::string& out, const Json& value) {
    struct Open {
        Json::const_iterator next, end;
        bool object;
        bool first = true;
    };
    std::vector<Open> stack;
    auto start = [&](const Json& v) {
        if (v.is_object()) {
            out.push_back('{');
            stack.push_back(Open{v.cbegin(), v.cend(), true});
        } else if (v.is_array()) {
            out.push_back('[');
            stack.push_back(Open{v.cbegin(), v.cend(), false});
        } else {
            append_scalar(out, v);
        }
    };
    start(value);
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next == top.end) {
            out.push_back(top.object ? '}' : ']');
            stack.pop_back();
            continue;
        }
        if (!top.first) out.push_back(',');
        top.first = false;
        // The default object type is a std::map<std::string, ...>, so members come
        // in byte order of their keys.
        auto member = top.next++;
        if (top.object) {
            append_json_string(out, member.key());
            out.push_back(':');
        }
        start(*member);  // may grow the stack: `top` is not used after this
    }
}

std::string to_json_text(const nlohmann::json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
    // nlohmann skips a leading byte-order mark; JSON texts between us never carry one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return std::optional<nlohmann::json>(std::move(value));  // moved: a copy of deep nesting would recurse
}

std::optional<nlohmann::json> parse_json_text(std::span<const std::uint8_t> bytes) {
    return parse_json_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vorn
