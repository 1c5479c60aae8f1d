# Writes the source that makes a program vouch for the app built beside it: the app's digest as
# the app check computes it (the ELF stand-in's programs hash whole). Run with -DAPP=<app program>
# -DOUT=<source to write>; the source is rewritten only when the digest changed.
file(SHA256 ${APP} digest)
set(text "// Made by cmake/app_digest.cmake from the app built beside this program.\n#include \"buildinfo/internal.h\"\n\nnamespace veq::buildinfo::detail {\nconst char* const kBuiltAppDigest = \"${digest}\";\n}  // namespace veq::buildinfo::detail\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
