#include "platform/library.h"

#include <cstring>

#include <gtest/gtest.h>

namespace veq::platform {
namespace {

TEST(Library, LoadsOnDemandAndBindsOnlyWhatItHas) {
  auto z = Library::Load("libz.so.1");
  ASSERT_TRUE(z) << z.error().message();
  const char *(*version)() = nullptr;
  ASSERT_TRUE(z->Bind(version, "zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::strncmp(version(), "1.", 2), 0);

  // A name the library lacks fails, naming both, and leaves the pointer as it
  // was.
  const char *(*none)() = nullptr;
  auto missing = z->Bind(none, "veqNoSuchFunction");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), codes::kNotFound);
  EXPECT_NE(missing.error().message().find("libz.so.1 has no veqNoSuchFunction"), std::string::npos);
  EXPECT_EQ(none, nullptr);

  auto absent = Library::Load("libveq-no-such-library.so.7");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code(), codes::kNotFound);
  EXPECT_NE(absent.error().message().find("can't load libveq-no-such-library.so.7"), std::string::npos);
}

}  // namespace
}  // namespace veq::platform
