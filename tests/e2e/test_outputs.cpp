// What is at an output's name: the file being read under another name (a
// hard link, an entry named as its archive), refused before anything is
// opened for writing; a named pipe, a dangling link or a link to a file
// outside, which a no leaves and a yes replaces with a new file, never
// opening it; and a racer swapping the name between a file and a link while
// quarn replaces it, which never makes quarn write through the link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "harness.hpp"

namespace quarn::test {
namespace {

std::string refusal(const std::string& path) {
  return "[ERROR] Cannot decompress to '" + path +
         "'.\n - The output file is also one of the inputs.\n\n";
}

RunResult quarn_in(const Scratch& s, const std::vector<std::string>& args) {
  RunOptions o;
  o.cwd = s.dir();
  std::vector<std::string> argv{"timeout", "20", quarn_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, o);
}

// Every input is in `out` and every output would be too: the stream output
// `a` is a hard link to the input `a.gz`; the archives each hold an entry
// named as the archive itself; link.tar holds a hard link to itself under
// another name. Under -y and -n alike the run stops with the refusal, and
// the input keeps its name and its content.
TEST(Outputs, TheInputUnderAnotherNameIsRefused) {
  Scratch s;
  const auto made =
      sh("mkdir out src && echo payload > payload && gzip -c payload > out/a.gz &&"
         " ln out/a.gz out/a &&"
         " for n in a.tar a.tar.gz a.zip a.zip.xz; do echo payload > src/$n; done &&"
         " tar -cf out/a.tar -C src a.tar && tar -czf out/a.tar.gz -C src a.tar.gz &&"
         " (cd src && zip -q ../out/a.zip a.zip && zip -q - a.zip.xz | xz -c > ../out/a.zip.xz) &&"
         " python3 -c 'import tarfile,io\n"
         "t = tarfile.open(\"out/link.tar\", \"w\")\n"
         "i = tarfile.TarInfo(\"copy\"); i.type = tarfile.LNKTYPE; i.linkname = \"link.tar\"\n"
         "t.addfile(i)\n"
         "t.close()'",
         s.dir());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::pair<std::string, std::string> cases[] = {
      {"a.gz", "out/a"},      {"a.tar", "out/a.tar"},       {"a.tar.gz", "out/a.tar.gz"},
      {"a.zip", "out/a.zip"}, {"a.zip.xz", "out/a.zip.xz"}, {"link.tar", "out/copy"},
  };
  for (const auto& [input, target] : cases) {
    for (const std::string policy : {"-y", "-n"}) {
      SCOPED_TRACE(input + " " + policy);
      const std::string before = s.read("out/" + input);
      const auto r = quarn_in(s, {policy, "decompress", "out/" + input, "-o", "out"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(report_of(r.out), refusal(target));
      EXPECT_EQ(r.out.find("extracted"), std::string::npos) << r.out;
      EXPECT_EQ(s.read("out/" + input), before);
    }
  }
  EXPECT_FALSE(s.exists("out/copy"));
  EXPECT_EQ(s.read("out/a"), s.read("out/a.gz"));
}

// What was at the output name before the run. A no leaves it as it was; a
// yes removes it (the pipe is never opened, so nothing waits for a reader)
// and writes a new file, for a compression and a stream decompression alike;
// a compression that then fails removes the file it made, and nothing else.
// The targets of the links are never created or written.
TEST(Outputs, WhatWasAtTheNameIsReplacedNeverOpened) {
  Scratch s;
  s.write("outside", "outside\n");
  s.write("in.txt", "content\n");
  s.mkdir("empty");
  s.mkdir("w");
  ASSERT_EQ(sh("gzip -c in.txt > data.gz", s.dir()).status, 0);
  const std::pair<std::string, std::function<void(const std::string&)>> things[] = {
      {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink("gone", p.c_str()), 0); }},
      {"link outside",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink(s.path("outside").c_str(), p.c_str()), 0);
       }},
  };
  struct Run {
    std::vector<std::string> args;
    std::string output;
    int status;
    bool replaced;  // the thing is gone; `output` holds "content\n" unless it failed
  };
  const Run runs[] = {
      {{"-n", "compress", "in.txt", "out.gz"}, "out.gz", 0, false},
      {{"-n", "decompress", "data.gz", "-o", "w"}, "w/data", 0, false},
      {{"-y", "compress", "in.txt", "out.gz"}, "out.gz", 0, true},
      {{"-y", "decompress", "data.gz", "-o", "w"}, "w/data", 0, true},
      {{"-y", "compress", "empty", "out.gz"}, "out.gz", 1, true},
  };
  for (const auto& [thing, make] : things) {
    for (const auto& run : runs) {
      SCOPED_TRACE(thing + ": " + run.args[0] + " " + run.args[1] + " " + run.args[2]);
      ::unlink(s.path(run.output).c_str());
      make(s.path(run.output));
      struct stat before {};
      ASSERT_EQ(::lstat(s.path(run.output).c_str(), &before), 0);
      const auto r = quarn_in(s, run.args);
      EXPECT_EQ(r.status, run.status) << r.out;
      struct stat after {};
      const bool present = ::lstat(s.path(run.output).c_str(), &after) == 0;
      if (!run.replaced) {
        ASSERT_TRUE(present);
        EXPECT_EQ(after.st_ino, before.st_ino);
      } else if (run.status != 0) {
        EXPECT_FALSE(present);
      } else {
        ASSERT_TRUE(present);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        const std::string content =
            run.output == "out.gz" ? sh("gzip -dc out.gz", s.dir()).out : s.read(run.output);
        EXPECT_EQ(content, "content\n");
      }
      EXPECT_EQ(s.read("outside"), "outside\n");
      EXPECT_FALSE(s.exists("gone"));
      EXPECT_FALSE(s.exists("w/gone"));
    }
  }
}

// A racer swaps the output name between a regular file and a link to a file
// outside, as fast as it can, while quarn replaces it under -y: whatever the
// timing, the outside file is never written.
TEST(OutputRace, SwappingTheNameForALinkNeverRedirectsTheOutput) {
  Scratch s;
  s.write("outside", "outside\n");
  s.write("in.txt", sample_bytes(20000));
  s.mkdir("w");
  ASSERT_EQ(sh("gzip -c in.txt > data.gz", s.dir()).status, 0);
  const std::pair<std::vector<std::string>, std::string> runs[] = {
      {{"-y", "compress", "in.txt", "w/out.gz"}, "w/out.gz"},
      {{"-y", "decompress", "data.gz", "-o", "w"}, "w/data"},
  };
  size_t succeeded = 0;
  for (const auto& [args, output] : runs) {
    const std::string name = s.path(output);
    const std::string link = name + ".link", file = name + ".file";
    std::atomic<bool> stop = false;
    std::thread racer([&] {
      while (!stop) {
        (void)::symlink(s.path("outside").c_str(), link.c_str());
        ::rename(link.c_str(), name.c_str());
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        ::rename(file.c_str(), name.c_str());
      }
    });
    for (int attempt = 0; attempt < 100 && !::testing::Test::HasFailure(); ++attempt) {
      const auto r = quarn_in(s, args);
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
      if (r.status == 0) ++succeeded;
      EXPECT_EQ(s.read("outside"), "outside\n") << output << " run " << attempt;
    }
    stop = true;
    racer.join();
  }
  // Most runs got their output written despite the racer.
  EXPECT_GT(succeeded, size_t{100});
}

}  // namespace
}  // namespace quarn::test
