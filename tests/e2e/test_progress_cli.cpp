// The status line of long runs, on a pseudo-terminal. The runs are made long
// by named pipes that a shell feeds (or drains) slowly; what the screen shows
// at the end is rendered from the captured bytes by a small terminal model.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace quarn::test {
namespace {

// The text a terminal shows after `bytes`: characters at the cursor,
// carriage return, line feed (to the start of the next line: the
// pseudo-terminal is raw), erase to the end of the line; other escape
// sequences (colours) take no room.
std::string screen_text(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t row = 0, col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      ++row, col = 0;
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t end = i + 2;
      while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) ++end;
      if (end < bytes.size() && bytes[end] == 'K' && end == i + 2 && col < rows[row].size())
        rows[row].resize(col);
      i = end;
    } else {
      if (rows[row].size() <= col) rows[row].resize(col + 1, ' ');
      rows[row][col++] = c;
    }
  }
  std::string text;
  for (size_t r = 0; r < rows.size(); ++r) text += (r > 0 ? "\n" : "") + rows[r];
  return text;
}

// Every status line drawn: the text between a carriage return and an erase
// to the end of the line.
std::vector<std::string> status_draws(const std::string& bytes) {
  std::vector<std::string> draws;
  for (size_t end = bytes.find("\x1b[K"); end != std::string::npos;
       end = bytes.find("\x1b[K", end + 1)) {
    const size_t start = bytes.rfind('\r', end);
    if (start == std::string::npos) continue;
    const std::string text = bytes.substr(start + 1, end - start - 1);
    if (!text.empty() && text.find('\n') == std::string::npos) draws.push_back(text);
  }
  return draws;
}

RunOptions script_options(const Scratch& s, std::vector<std::string> env) {
  RunOptions o;
  o.cwd = s.dir();
  o.unset_env = {"NO_COLOR", "QUARN_PROGRESS"};
  // A terminal that can erase a line, whatever the test runs in; a run's
  // own TERM comes later and wins.
  o.env = {"TERM=xterm"};
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.env.push_back("QUARN=" + quarn_binary());
  return o;
}

// Runs `script` under sh in `s`, with QUARN naming the program, on a
// terminal `columns` wide.
RunResult on_terminal(const Scratch& s, const std::string& script,
                      std::vector<std::string> env = {}, unsigned short columns = 80) {
  RunOptions o = script_options(s, std::move(env));
  o.pty = true;
  o.in_child = [columns] {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    ::ioctl(STDIN_FILENO, TIOCSWINSZ, &size);
  };
  return run({"sh", "-c", script}, o);
}

RunResult on_pipes(const Scratch& s, const std::string& script) {
  return run({"sh", "-c", script}, script_options(s, {}));
}

void expect_fits(const std::vector<std::string>& draws, size_t columns) {
  for (const auto& draw : draws) EXPECT_LT(draw.size(), columns) << draw;
}

TEST(ProgressCli, ASlowInputShowsTheLineAndLeavesTheScreenAsWithoutIt) {
  Scratch s;
  s.write("docs/a.txt", std::string(100, 'a'));
  s.write("docs/b.bin", sample_bytes(300000));
  ASSERT_EQ(run_quarn_in(s.dir(), {"compress", "docs", "payload.tar.gz"}).status, 0);
  ASSERT_EQ(::mkfifo(s.path("in.tar.gz").c_str(), 0644), 0);
  // 4 KiB at once, the rest two seconds later.
  const auto script_with = [](const std::string& launcher) {
    return "rm -rf out; (head -c 4096 payload.tar.gz; sleep 2; tail -c +4097 payload.tar.gz) "
           "> in.tar.gz & " +
           launcher + " \"$QUARN\" decompress in.tar.gz -o out";
  };
  const std::string script = script_with("exec");
  // A process group of its own is in the background of the terminal (the
  // shell, leading the session, cannot leave its group).
  const std::string in_background = script_with(
      "python3 -c 'import os, sys; os.setpgid(0, 0); os.execv(sys.argv[1], sys.argv[1:])'");

  const RunResult piped = on_pipes(s, script);
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find_first_of("\r\x1b"), std::string::npos);
  EXPECT_EQ(tree_listing(s.path("out/docs"), false), tree_listing(s.path("docs"), false));

  const struct {
    const char* what;
    const std::string& script;
    std::vector<std::string> env;
    bool shown;
    bool coloured;
  } runs[] = {
      {"default", script, {}, true, true},
      {"NO_COLOR leaves it on", script, {"NO_COLOR=1"}, true, false},
      {"QUARN_PROGRESS=1 leaves it on", script, {"QUARN_PROGRESS=1"}, true, true},
      {"QUARN_PROGRESS=0 turns it off", script, {"QUARN_PROGRESS=0"}, false, true},
      {"TERM=dumb turns it off", script, {"TERM=dumb"}, false, true},
      {"in the background of the terminal", in_background, {}, false, true},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    const RunResult tty = on_terminal(s, r.script, r.env);
    ASSERT_EQ(tty.status, 0) << tty.out;
    EXPECT_EQ(screen_text(tty.out), piped.out);
    EXPECT_EQ(tty.out.find("\x1b[38") != std::string::npos, r.coloured);
    const auto draws = status_draws(tty.out);
    if (!r.shown) {
      EXPECT_EQ(tty.out.find("\x1b[K"), std::string::npos);
      continue;
    }
    // While the rest is awaited the line holds the bytes read so far, counted
    // at the file under the decoder; the size of a pipe is not known.
    ASSERT_FALSE(draws.empty());
    EXPECT_TRUE(std::any_of(draws.begin(), draws.end(), [](const std::string& d) {
      return std::regex_match(d,
                              std::regex("4\\.00 KiB  [0-9.]+ [KM]?i?B/s  out [0-9.]+ [KM]?i?B"));
    })) << draws.front();
    expect_fits(draws, 80);
  }
}

// Compressing while the progress lines go into a named pipe that is read
// only after two seconds: `many`'s lines fill it, so the run waits with half
// of the bytes read. The total is the inputs', and lines on both streams
// come out as without the status line.
TEST(ProgressCli, ASlowOutputShowsThePercentageOfTheTreeWithinTheWidth) {
  Scratch s;
  s.write("first/big", sample_bytes(2 << 20));
  for (int i = 0; i < 4000; ++i) s.write("many/" + std::to_string(i), "");
  s.write("second/big", sample_bytes(2 << 20, 2));
  s.mkdir("extra");
  ASSERT_EQ(::mkfifo(s.path("extra/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(s.path("lines").c_str(), 0644), 0);
  const std::string script =
      "rm -f out.tar; (sleep 2; cat) < lines > got.txt & "
      "\"$QUARN\" -y compress first many second extra out.tar > lines; status=$?; wait; exit "
      "$status";
  const RunResult piped = on_pipes(s, script);
  ASSERT_EQ(piped.status, 0) << piped.out;
  const std::string lines = s.read("got.txt");
  EXPECT_TRUE(lines.starts_with("[INFO] Compressing 'first'.\n[INFO] Compressing 'first/big'.\n"));
  EXPECT_TRUE(
      lines.ends_with("[INFO] Compressing 'extra'.\n[INFO] Successfully compressed 'out.tar'.\n"));
  EXPECT_EQ(piped.err, "Skipping 'extra/pipe': it is not a regular file or a directory.\n");

  const RunResult wide = on_terminal(s, script, {"NO_COLOR=1"});
  ASSERT_EQ(wide.status, 0) << wide.out;
  EXPECT_EQ(screen_text(wide.out), piped.err);
  EXPECT_TRUE(s.read("got.txt") == lines);
  EXPECT_GT(s.read("out.tar").size(), size_t{4} << 20);
  const auto wide_draws = status_draws(wide.out);
  ASSERT_FALSE(wide_draws.empty());
  expect_fits(wide_draws, 80);
  const std::regex full(
      " +[0-9]+% [0-9.]+ [KM]?i?B / 4\\.00 MiB  [0-9.]+ [KM]?i?B/s  out [0-9.]+ [KM]?i?B  ETA "
      "0:[0-5][0-9]");
  EXPECT_TRUE(std::any_of(wide_draws.begin(), wide_draws.end(), [&](const std::string& d) {
    return std::regex_match(d, full);
  })) << wide_draws.front();

  const RunResult narrow = on_terminal(s, script, {"NO_COLOR=1"}, 30);
  ASSERT_EQ(narrow.status, 0) << narrow.out;
  EXPECT_EQ(screen_text(narrow.out), piped.err);
  const auto narrow_draws = status_draws(narrow.out);
  ASSERT_FALSE(narrow_draws.empty());
  expect_fits(narrow_draws, 30);
  for (const auto& draw : narrow_draws)
    EXPECT_TRUE(std::regex_match(draw, std::regex(" +[0-9]+% [0-9.]+ [KM]?i?B / 4\\.00 MiB")))
        << draw;
}

// The line is on the screen when the question comes (the first header
// arrives after two seconds), the answer takes another second, and the
// entry's content a second and a half more: the line is not drawn over the
// question, nor after the answer while the cursor still stands behind it
// (nothing echoed the answer).
TEST(ProgressCli, AQuestionIsNeitherDrawnOverNorRedrawnWhileItWaits) {
  Scratch s;
  s.write("a.txt", std::string(100, 'a'));
  s.write("b.bin", sample_bytes(300000));
  ASSERT_EQ(run_quarn_in(s.dir(), {"compress", "a.txt", "b.bin", "payload.tar"}).status, 0);
  ASSERT_EQ(::mkfifo(s.path("in.tar").c_str(), 0644), 0);
  s.write("out/a.txt", "old");
  const RunResult tty = on_terminal(
      s,
      "(sleep 2; head -c 512 payload.tar; sleep 2.5; tail -c +513 payload.tar) > in.tar & "
      "(sleep 3; echo y) | exec \"$QUARN\" decompress in.tar -o out",
      {"NO_COLOR=1"});
  ASSERT_EQ(tty.status, 0) << tty.out;
  const std::string question = "Do you want to overwrite 'out/a.txt'? [Y/n] ";
  EXPECT_EQ(screen_text(tty.out), question +
                                      "[INFO] \"out/a.txt\" extracted. (100.00 B)\n"
                                      "[INFO] \"out/b.bin\" extracted. (300.00 kB)\n"
                                      "[INFO] Successfully decompressed archive in 'out'.\n"
                                      "[INFO] Files unpacked: 2\n");
  const size_t asked = tty.out.find(question);
  ASSERT_NE(asked, std::string::npos);
  EXPECT_FALSE(status_draws(tty.out.substr(0, asked)).empty());
  const size_t answered = tty.out.find("[INFO]", asked);
  EXPECT_EQ(tty.out.substr(asked, answered - asked), question);
  EXPECT_EQ(s.read("out/a.txt"), std::string(100, 'a'));
}

TEST(ProgressCli, SignalsThatEndTheRunEraseTheLine) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Scratch s;
    ASSERT_EQ(::mkfifo(s.path("in.gz").c_str(), 0644), 0);
    // A writer that sends nothing keeps the decoder waiting until the signal.
    const RunResult tty =
        on_terminal(s, "(sleep 1.8; kill -" + std::to_string(signal) +
                           " $$) & (exec sleep 5) > in.gz 2>/dev/null </dev/null & "
                           "exec \"$QUARN\" decompress in.gz");
    EXPECT_EQ(tty.status, 128 + signal);
    const auto draws = status_draws(tty.out);
    EXPECT_FALSE(draws.empty());
    for (const auto& draw : draws) EXPECT_EQ(draw, "0 B  0 B/s  out 0 B");
    EXPECT_TRUE(tty.out.ends_with("\r\x1b[K")) << tty.out;
    EXPECT_EQ(screen_text(tty.out), "");
  }
}

}  // namespace
}  // namespace quarn::test
