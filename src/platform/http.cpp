// The redirect rule shared by every implementation of the HTTP client.
#include "platform/http.h"

#include "base/strings.h"

namespace veq::platform {

std::function<Status(int n, std::string_view url)> HttpsOnlyRedirects(int max) {
  return [max](int n, std::string_view url) -> Status {
    if (n > max) return Fail("too many redirects");
    if (!str::HasPrefixFold(url, "https://")) return Fail("refusing a redirect away from HTTPS");
    return {};
  };
}

}  // namespace veq::platform
