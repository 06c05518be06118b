#pragma once
// The station's built-in configuration, generated at build time, read into the
// form the window framework takes.
#include <string>

#include "platform/app_config.hpp"
#include "platform/assets.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace mx {

// Builds the configuration from the text generated at build time.
Result<BuiltinConfig> construct_builtin_config(AssetBundle assets);

// Joins the directives as "name sources; name sources".
std::string csp_header(const Json& directives);

}  // namespace mx
