// Pieces of the command line shared by its own files.
#pragma once

#include <string>
#include <string_view>

namespace veq::cli::detail {

// Terminal cells a text takes (one per code point; enough for the texts of the help page).
std::size_t displayWidth(std::string_view s);

}  // namespace veq::cli::detail
