#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mx {
// Object keys keep the order in which they were inserted.
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted in JSON text that comes
// from outside the process (bridge calls, files, answers). Deeper documents
// are refused before they are parsed: copying, printing or comparing a value
// walks it recursively, and nothing the station exchanges comes near this.
inline constexpr std::size_t kMaxJsonDepth = 256;

// True when arrays and objects in the text (outside its strings) open deeper
// than `limit`. Linear, and works on malformed text too.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = kMaxJsonDepth);

// JSON text from outside, parsed: refused when it nests deeper than
// kMaxJsonDepth or is not JSON.
struct ParsedJson {
    Json value;
    bool too_deep = false;
    std::string error;  // empty when the text was parsed
    explicit operator bool() const { return error.empty(); }
};
inline constexpr const char* kJsonTooDeepText = "JSON aninhado além de 256 níveis";
ParsedJson parse_json_text(std::string_view text, const Json::parser_callback_t& callback = nullptr);

}  // namespace mx
