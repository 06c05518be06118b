/*
 * Checks JSON text from outside for nesting depth with a linear scan before nlohmann's parser sees
 * it. Parse exceptions and callback discards are turned into an error text instead of escaping.
 */
#include "platform/json.hpp"

namespace mx {

// Quotes are tracked with their backslash escapes, so brackets inside strings do not count. A
// closer at depth zero is ignored. With limit 2, "[[[" returns true at the third bracket.
bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

ParsedJson parse_json_text(std::string_view text, const Json::parser_callback_t& callback) {
    ParsedJson out;
    if (json_nesting_exceeds(text)) {
        out.too_deep = true;
        out.error = kJsonTooDeepText;
        return out;
    }
    try {
        out.value = Json::parse(text.begin(), text.end(), callback);
    } catch (const Json::exception& e) {
        out.value = Json();
        out.error = e.what();
    }
    // A callback that discards the top-level value leaves no exception, so this gives it an error
    // text.
    if (out.error.empty() && out.value.is_discarded()) out.error = "JSON descartado";
    return out;
}

}  // namespace mx
