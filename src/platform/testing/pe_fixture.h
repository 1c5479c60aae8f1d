// Small Windows program images (PE) for tests: optional version resource, optional certificate
// table, optional bytes after it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace veq::testing {

// A VS_VERSIONINFO block with one string table (language, code page) and its translation.
std::string VersionBlock(std::uint16_t language, std::uint16_t codePage,
                         const std::map<std::string, std::string>& strings);

struct PEOptions {
  bool pe32plus = false;
  std::string versionBlock;      // empty: no resources
  bool certificate = false;      // a WIN_CERTIFICATE table at the end
  std::uint16_t certRevision = 0x200;
  std::uint16_t certType = 2;
  std::size_t appended = 0;      // bytes after the certificate table
  std::string filler;            // bytes inside the image (tells images apart)
};
std::string BuildPE(const PEOptions& o);

}  // namespace veq::testing
