// QUARN_THREADS as a user sets it: a usable count runs, anything else is a
// usage error before any file is read or created.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace quarn::test {
namespace {

struct Outcome {
  RunResult run;
  bool output_created;
};

Outcome compress_with_threads(const std::string& value) {
  Scratch s;
  s.write("in.txt", "hello\n");
  RunOptions options;
  options.cwd = s.dir();
  options.env = {"QUARN_THREADS=" + value};
  RunResult r = run_quarn({"compress", "in.txt", "out.gz"}, options);
  return {std::move(r), s.exists("out.gz")};
}

TEST(ThreadsCli, RefusedValuesCreateNothing) {
  for (const std::string value : {"0", "-2", "abc", "3x", "1e3", "99999", " 2", "257"}) {
    SCOPED_TRACE(value);
    const Outcome o = compress_with_threads(value);
    EXPECT_EQ(o.run.status, 2);
    EXPECT_EQ(o.run.out, "");
    EXPECT_EQ(o.run.err,
              "quarn: QUARN_THREADS must be a whole number from 1 to 256, not '" + value + "'\n");
    EXPECT_FALSE(o.output_created);
  }
}

TEST(ThreadsCli, UsableValuesRun) {
  for (const std::string value : {"", "1", "3", "256"}) {
    SCOPED_TRACE(value);
    const Outcome o = compress_with_threads(value);
    EXPECT_EQ(o.run.status, 0) << o.run.out << o.run.err;
    EXPECT_EQ(o.run.err, "");
    EXPECT_TRUE(o.output_created);
  }
}

}  // namespace
}  // namespace quarn::test
