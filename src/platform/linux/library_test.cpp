/*
 * Checks that a LibraryTable loads, binds and starts once, and that it repeats its first outcome
 * on later calls, using the system's zlib as a real library. The failing cases cover the three
 * stages in which a load can stop: opening the library, finding a function, and the start
 * callback.
 */
#include "platform/library.h"

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace veq::platform {
namespace {

struct Zlib : LibraryTable {
  LibraryFunction<const char*()> version{*this, "zlibVersion"};
};

// A table naming a function the library lacks.
struct ZlibAndMore : LibraryTable {
  LibraryFunction<const char*()> version{*this, "zlibVersion"};
  LibraryFunction<const char*()> none{*this, "veqNoSuchFunction"};
};

TEST(Library, ATableLoadsOnceAndBindsEveryFunction) {
  Zlib z;
  int starts = 0;
  auto start = [&] {
    ++starts;
    return Status{};
  };
  ASSERT_TRUE(z.Load("libz.so.1", start));
  // Compares only the first two characters, so the test accepts whichever 1.x release the host
  // has.
  EXPECT_EQ(std::strncmp(z.version(), "1.", 2), 0);
  ASSERT_TRUE(z.Load("libz.so.1", start));
  EXPECT_EQ(starts, 1);  // started once, with the first load
}

TEST(Library, ATableThatCantLoadSaysWhyEveryTime) {
  struct Case {
    std::string name;
    std::function<Result<void>()> load;
    std::string want;
  } cases[] = {
      {"a function the library lacks",
       [] {
         // Static, so both calls of the loop below reach the same table; a fresh table per call
         // would load again and not test the stored outcome.
         static ZlibAndMore t;
         return t.Load("libz.so.1");
       },
       "libz.so.1 has no veqNoSuchFunction"},
      {"no such library",
       [] {
         static Zlib t;
         return t.Load("libveq-no-such-library.so.7");
       },
       "can't load libveq-no-such-library.so.7"},
      {"a start that fails",
       [] {
         static Zlib t;
         return t.Load("libz.so.1", [] { return Status(Fail("libz.so.1 did not start")); });
       },
       "libz.so.1 did not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int call = 0; call < 2; ++call) {  // a later call gives the first one's outcome
      auto s = c.load();
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
    }
  }
  EXPECT_EQ(Library::Load("libveq-no-such-library.so.7").error().code(), codes::kNotFound);
}

}  // namespace
}  // namespace veq::platform
