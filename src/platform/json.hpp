#pragma once
#include <nlohmann/json.hpp>

namespace mx {
// Object keys keep the order in which they were inserted.
using Json = nlohmann::ordered_json;
}  // namespace mx
