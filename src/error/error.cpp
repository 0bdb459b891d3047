/*
 * Builds failures, classifies them and turns them into text. Lower layers create an `IoFailure`
 * through its factories, which store an error code beside the wording. Converting it to `AppError`
 * picks a variant from that code through the `is_*` predicates, and `report` maps the variant to
 * an `ErrorReport`, which `render` prints as a string. The category stored with each code
 * therefore decides what the user finally reads.
 */
#include "error/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "term/status_line.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"

namespace quarn {

// Clears the status line and flushes standard output first, so the message on stderr starts clean
// and follows earlier output; `abort` flushes nothing itself. The explicit length is needed
// because a string_view need not end in a null.
void invariant_failed(std::string_view what, const char* file, int line) {
  erase_status_line_now();
  std::fflush(stdout);
  std::fprintf(stderr, "quarn: internal error: %.*s (%s:%d)\n", static_cast<int>(what.size()),
               what.data(), file, line);
  std::abort();
}

// Uses the generic category because the predicates below test for it. The path stays empty, so an
// ENOENT from here ends up as the title "file not found!".
IoFailure IoFailure::from_errno(int err) {
  return {std::error_code(err, std::generic_category()),
          std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")",
          {},
          {},
          {}};
}

// The text shows the path in displayable form while `path` keeps it as given. With EISDIR, "create
// file" and "..", the text is "failed to create file `..`" and the system's message goes to
// `reason`. An `err` of 0 leaves `reason` empty.
IoFailure IoFailure::file_operation(int err, std::string_view operation, const std::string& path) {
  std::string text = "failed to ";
  text += operation;
  text += " `";
  text += lossy_display(path);
  text += "`";
  return {std::error_code(err, std::generic_category()), std::move(text), path,
          std::string(operation), err != 0 ? std::strerror(err) : std::string()};
}

// The default code matches none of the predicates, so this becomes an `IoError` without a detail
// line.
IoFailure IoFailure::message(std::string text) { return {{}, std::move(text), {}, {}, {}}; }

namespace {

// Marks the ZIP reader's content failures, so that they convert to
// InvalidZipArchive although they travel as read failures.
class InvalidZipCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "invalid zip archive"; }
  std::string message(int) const override { return "invalid zip archive"; }
};

// Error categories compare by address, so creation and test must share this single instance.
const std::error_category& invalid_zip_category() {
  static const InvalidZipCategory category;
  return category;
}

}  // namespace

IoFailure IoFailure::invalid_zip(std::string description) {
  return {std::error_code(1, invalid_zip_category()), std::move(description), {}, {}, {}};
}

// ENOMEM matches no predicate either, so this text becomes the title of an `IoError`.
IoFailure IoFailure::zip_out_of_memory() {
  return {std::make_error_code(std::errc::not_enough_memory),
          "not enough memory to hold the .zip archive",
          {},
          {},
          {}};
}

// The category is compared along with the number, since the same number can mean something else in
// another category.
bool IoFailure::is_not_found() const {
  return code.category() == std::generic_category() && code.value() == ENOENT;
}
bool IoFailure::is_permission_denied() const {
  return code.category() == std::generic_category() &&
         (code.value() == EACCES || code.value() == EPERM);
}
bool IoFailure::is_already_exists() const {
  return code.category() == std::generic_category() && code.value() == EEXIST;
}
bool IoFailure::is_invalid_zip() const { return code.category() == invalid_zip_category(); }

ErrorReport ErrorReport::with_title(std::string title) { return {std::move(title), {}, {}}; }

ErrorReport& ErrorReport::detail(std::string line) & {
  details.push_back(std::move(line));
  return *this;
}
// Lets calls be chained on a temporary and the result be moved into a return value; the lvalue
// overload serves a named report extended in steps.
ErrorReport&& ErrorReport::detail(std::string line) && {
  details.push_back(std::move(line));
  return std::move(*this);
}
ErrorReport& ErrorReport::hint(std::string line) & {
  hints.push_back(std::move(line));
  return *this;
}
ErrorReport&& ErrorReport::hint(std::string line) && {
  hints.push_back(std::move(line));
  return std::move(*this);
}

// With colours off, title T, detail D and hint H give "[ERROR] T", " - D", an empty line and
// "hint: H".
std::string ErrorReport::render() const {
  std::string out = color::red() + "[ERROR]" + color::reset() + " " + title + "\n";
  for (const auto& d : details)
    out += " " + color::white() + "-" + color::yellow() + " " + d + "\n";
  if (!hints.empty()) {
    out += "\n";
    for (const auto& h : hints) out += color::green() + "hint:" + color::reset() + " " + h + "\n";
  }
  // Detail lines leave yellow switched on, so without this a report with no hints would colour
  // whatever the terminal prints next.
  out += color::reset();
  return out;
}

namespace {

// Whether a failure that found nothing means that its path is missing: the
// file to open or the path to resolve. Elsewhere (a hard link's source, a
// directory gone meanwhile) the operation is what the report names.
bool names_missing_file(const IoFailure& failure) {
  return failure.operation.empty() || failure.operation == "open file" ||
         failure.operation == "canonicalize path";
}

}  // namespace

// An ENOENT from another operation, such as creating a link, falls through to `IoError` and keeps
// its wording. `PermissionDenied` drops the system's reason because `report` adds its own
// "Permission denied" line.
AppError::AppError(const IoFailure& failure) {
  if (failure.is_permission_denied())
    value_ = PermissionDenied{failure.text};
  else if (failure.is_already_exists())
    value_ = AlreadyExists{};
  else if (failure.is_not_found() && names_missing_file(failure))
    value_ = FileNotFound{failure.path};
  else if (failure.is_invalid_zip())
    value_ = InvalidZipArchive{failure.text};
  else
    value_ = IoError{failure.text, failure.reason};
}

namespace {

// Merges the lambdas' call operators into one overload set, from which `std::visit` picks by the
// variant's type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// Each lambda must return an `ErrorReport` by value, as `std::visit` requires one common return
// type. A new variant needs its own lambda here for this to compile.
ErrorReport AppError::report() const {
  return std::visit(
      Overloaded{
          [](const IoError& e) {
            ErrorReport report = ErrorReport::with_title(e.reason);
            if (!e.detail.empty()) report.detail(e.detail);
            return report;
          },
          [](const FileNotFound& e) {
            if (e.path.empty()) return ErrorReport::with_title("file not found!");
            return ErrorReport::with_title("file " + quoted_path(e.path) + " not found!");
          },
          [](const AlreadyExists&) {
            return ErrorReport::with_title("the file or directory already exists");
          },
          [](const InvalidZipArchive& e) {
            return ErrorReport::with_title("invalid zip archive").detail(e.description);
          },
          [](const PermissionDenied& e) {
            return ErrorReport::with_title(e.error_message).detail("Permission denied");
          },
          [](const UnsupportedZipArchive& e) {
            return ErrorReport::with_title("unsupported zip archive").detail(e.description);
          },
          [](const CompressingRootFolder&) {
            return ErrorReport::with_title("It seems you're trying to compress the root folder.")
                .detail("This is unadvisable since quarn does compressions in-memory.")
                .hint("Use a more appropriate tool for this, such as rsync.");
          },
          [](const DirectoryWalkError& e) { return ErrorReport::with_title(e.reason); },
          [](const Custom& e) { return e.reason; },
      },
      value_);
}

}  // namespace quarn
