#include "fuzz_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace quarn::fuzz {

IoResult<size_t> SpanSource::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (chunk_ != 0) n = std::min(n, chunk_);
  if (n == 0) return size_t{0};
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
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

void init_process() {
  const int null_fd = ::open("/dev/null", O_WRONLY);
  FUZZ_CHECK(null_fd >= 0);
  std::fflush(stdout);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
  if (::geteuid() == 0) {
    FUZZ_CHECK(::setgid(kNobody) == 0);
    FUZZ_CHECK(::setuid(kNobody) == 0);
  }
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
  FUZZ_CHECK(::chdir(out_.c_str()) == 0);
}

ExtractionScratch::~ExtractionScratch() {
  (void)!::chdir("/");
  empty_dir(root_);
  ::rmdir(root_.c_str());
}

void ExtractionScratch::check_and_reset() {
  FUZZ_CHECK(list_dir(root_) == std::vector<std::string>{"guard1"});
  FUZZ_CHECK(list_dir(root_ + "/guard1") == std::vector<std::string>{"guard2"});
  FUZZ_CHECK(list_dir(root_ + "/guard1/guard2") == std::vector<std::string>{"out"});
  struct stat st {};
  FUZZ_CHECK(::lstat(out_.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  empty_dir(out_);
}

}  // namespace quarn::fuzz
