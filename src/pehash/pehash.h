// The digest that proves a program file is the maker's own build, whether or not it was signed
// since: SHA-256 over a Windows program (PE) file without the parts code signing changes.
//   auto d = pehash::Digest(bytes);  // 64 lower-case hex digits, or why the bytes aren't a program
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::pehash {

// SHA-256 over every byte of the file in order except the optional header's checksum, the
// certificate table's directory entry and the certificate table, which must end the file.
Result<std::string> Digest(std::string_view data);

// Where the sections' raw data ends (at least the end of the section table). p: the PE header's
// offset; o: the optional header's.
Result<std::uint64_t> sectionsEnd(std::string_view data, std::uint64_t p, std::uint64_t o);

// The digest of a program as this machine runs them: Digest for a Windows program; the Linux
// stand-in's ELF programs, which carry no signature, hash whole.
Result<std::string> ProgramDigest(std::string_view data);

}  // namespace veq::pehash
