// QUARN_THREADS as a user sets it: a usable count runs, anything else is a
// usage error before any file is read or created.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace quarn::test {
namespace {

TEST(ThreadsCli, RefusedValuesCreateNothing) {
  for (const std::string value : {"0", "-2", "abc", "3x", "1e3", "99999", " 2", "257"}) {
    SCOPED_TRACE(value);
    Scratch s;
    s.write("in.txt", "hello\n");
    RunOptions options;
    options.cwd = s.dir();
    options.env = {"QUARN_THREADS=" + value};
    const RunResult r = run_quarn({"compress", "in.txt", "out.gz"}, options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "quarn: QUARN_THREADS must be a whole number from 1 to 256, not '" + value + "'\n");
    EXPECT_FALSE(s.exists("out.gz"));
  }
}

TEST(ThreadsCli, UsableValuesRun) {
  for (const std::string value : {"", "1", "3", "256"}) {
    SCOPED_TRACE(value);
    Scratch s;
    s.write("in.txt", "hello\n");
    RunOptions options;
    options.cwd = s.dir();
    options.env = {"QUARN_THREADS=" + value};
    const RunResult r = run_quarn({"compress", "in.txt", "out.gz"}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(s.exists("out.gz"));
  }
}

}  // namespace
}  // namespace quarn::test
