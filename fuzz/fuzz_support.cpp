/*
 * Feeds fuzz input to readers as a stream, gives up root before the run, and keeps a nested
 * scratch tree that reveals writes outside the output directory. init_process comes before the
 * tree is made, so the tree belongs to the user that later unpacks into it. Each input then goes
 * through enter, the unpacking and check_and_reset in that order, because the working directory is
 * shared by the whole process.
 */
#include "fuzz_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace quarn::fuzz {

// With 10 bytes and a chunk of 4, successive large reads return 4, 4, 2 and then 0, which marks
// the end.
IoResult<size_t> SpanSource::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (chunk_ != 0) n = std::min(n, chunk_);
  if (n == 0) return size_t{0};
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// Bytes read before a failure are kept. A source ending exactly at cap counts as capped, since the
// loop stops before the read that would return 0.
ReadOutcome read_all(ByteSource& source, size_t read_size, size_t cap) {
  ReadOutcome out;
  std::vector<uint8_t> buf(read_size);
  while (out.bytes.size() < cap) {
    auto n = source.read(buf);
    if (!n) {
      out.failure = n.error().text;
      return out;
    }
    if (*n == 0) return out;
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  out.capped = true;
  return out;
}

namespace {

constexpr uid_t kNobody = 65534;

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Removes everything below `dir`, making each directory writable and
// searchable first (extracted modes may forbid both); links are not followed.
void empty_dir(const std::string& dir) {
  ::chmod(dir.c_str(), 0700);
  // The names are collected before anything is removed, so the directory does not change while it
  // is being read.
  for (const auto& name : list_dir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      empty_dir(path);
      FUZZ_CHECK(::rmdir(path.c_str()) == 0);
    } else {
      FUZZ_CHECK(::unlink(path.c_str()) == 0);
    }
  }
}

void make_dir(const std::string& path) { FUZZ_CHECK(::mkdir(path.c_str(), 0700) == 0); }

}  // namespace

// Whether nobody could use what libFuzzer was pointed at: the corpus
// directories (the first one written to) and the artifact directory. Checked
// with nobody's ids as the effective ones, which are then given back.
bool nobody_can_use(int argc, char** argv) {
  std::vector<std::pair<std::string, int>> needs;
  bool first_corpus = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-artifact_prefix=")) {
      const std::string prefix = arg.substr(std::strlen("-artifact_prefix="));
      const size_t slash = prefix.rfind('/');
      // The prefix "out/crash-" needs "out/", and one without a slash needs the working directory.
      needs.emplace_back(slash == std::string::npos ? "." : prefix.substr(0, slash + 1),
                         R_OK | W_OK | X_OK);
    } else if (!arg.starts_with("-")) {
      struct stat st {};
      const bool dir = ::stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      needs.emplace_back(arg, !dir ? R_OK : first_corpus ? R_OK | W_OK | X_OK : R_OK | X_OK);
      if (dir) first_corpus = false;
    }
  }
  // The group changes first, while the process still has root's privilege to do it; the way back
  // restores the user first.
  if (::setegid(kNobody) != 0 || ::seteuid(kNobody) != 0) return false;
  bool ok = true;
  // AT_EACCESS matters here: the real ids are still root's, and a plain access check would use
  // those.
  for (const auto& [path, mode] : needs)
    ok = ok && ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
  FUZZ_CHECK(::seteuid(0) == 0 && ::setegid(0) == 0);
  return ok;
}

void init_process(int argc, char** argv) {
  const int null_fd = ::open("/dev/null", O_WRONLY);
  FUZZ_CHECK(null_fd >= 0);
  // Text already buffered must leave before descriptor 1 is replaced, or it would go to /dev/null.
  std::fflush(stdout);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
  if (::geteuid() != 0) return;
  if (!nobody_can_use(argc, argv)) {
    std::fprintf(stderr, "fuzz: running as root: nobody cannot reach the corpus or artifacts\n");
    return;
  }
  // Unlike the trial above, this is permanent: setuid called by root also replaces the real and
  // saved ids.
  FUZZ_CHECK(::setgid(kNobody) == 0);
  FUZZ_CHECK(::setuid(kNobody) == 0);
}

ExtractionScratch::ExtractionScratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quarn-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
  root_ = tmpl;
  make_dir(root_ + "/guard1");
  make_dir(root_ + "/guard1/guard2");
  out_ = root_ + "/guard1/guard2/out";
  make_dir(out_);
  // Taken before the first enter, so it still names the fuzzer's own directory.
  home_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(home_ >= 0);
}

void ExtractionScratch::enter() { FUZZ_CHECK(::chdir(out_.c_str()) == 0); }

ExtractionScratch::~ExtractionScratch() {
  ::close(home_);
  empty_dir(root_);
  ::rmdir(root_.c_str());
}

void ExtractionScratch::check_and_reset() {
  // Going back precedes the checks, so that after an abort libFuzzer can still resolve a relative
  // artifact path.
  FUZZ_CHECK(::fchdir(home_) == 0);
  FUZZ_CHECK(list_dir(root_) == std::vector<std::string>{"guard1"});
  FUZZ_CHECK(list_dir(root_ + "/guard1") == std::vector<std::string>{"guard2"});
  FUZZ_CHECK(list_dir(root_ + "/guard1/guard2") == std::vector<std::string>{"out"});
  struct stat st {};
  // lstat rejects a symbolic link put in place of out, which empty_dir would otherwise follow.
  FUZZ_CHECK(::lstat(out_.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  empty_dir(out_);
}

}  // namespace quarn::fuzz
