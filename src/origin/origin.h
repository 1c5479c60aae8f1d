// Where a downloaded file came from, read from its "Zone.Identifier" stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace veq::origin {

struct Origin {
  std::string File;      // the file whose stream was read
  std::string URL;       // HostUrl, cleaned
  std::string Referrer;  // ReferrerUrl, cleaned
  std::string Via;       // shown as "the internet, by " + Via when no address is known

  // Where the file came from, in words.
  std::string Where() const;
  // "Downloaded from: " + Where(), with the file's name added when it is not `program`.
  std::string Line(std::string_view program) const;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// No known origin is an empty optional; Where and Line of none are "".
std::string Where(const std::optional<Origin>& o);
std::string Line(const std::optional<Origin>& o, std::string_view program);

// None when there are no bytes; else parseZone of at most the first 8192 bytes.
std::optional<Origin> FromZone(std::string_view file, std::string_view stream);
// The Origin of a stream's text, kept only for the Internet (3) and Restricted (4) zones.
std::optional<Origin> parseZone(std::string_view file, std::string_view text);

// JSON form: keys file (always), url, referrer, via (left out when empty).
void JsonWrite(nlohmann::ordered_json& out, const Origin& o);
Status JsonRead(const nlohmann::json& in, Origin& o);
bool JsonEmpty(const Origin& o);

}  // namespace veq::origin
