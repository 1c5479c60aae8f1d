// The published Public Suffix List, as one question: is a whole host name a public suffix?
#pragma once

#include <string_view>

namespace veq::platform {

// True when the lower-case name, as a whole, is a public suffix under the list (ICANN and private
// entries alike): "co.uk" and "blogspot.com" are, "example.co.uk" is not. Safe from any thread.
bool IsPublicSuffix(std::string_view name);

}  // namespace veq::platform
