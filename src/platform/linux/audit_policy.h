// Inside the audit-policy model: what the model's own audit sources ask of it.
#pragma once

#include <cstdint>
#include <string_view>

namespace veq::platform::linux_impl {

// The subcategory's success (1) and failure (2) bits, read without the privilege the public
// query needs: the writers of audit events ask on their own behalf. 0 when the policy can't be
// read or the GUID is not one.
std::uint32_t PolicyBits(std::string_view subcategoryGuid);

}  // namespace veq::platform::linux_impl
