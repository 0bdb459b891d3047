// Errors as values. This module owns the `Expected` result type that every
// fallible operation returns, `IoFailure` (what the file and codec layers
// report, keeping the system error's kind), `AppError` (the one error type
// that reaches the entry point) and `ErrorReport`, the text form every
// `AppError` is rendered through.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quarn {

// Stops the process with one uniform message; for states that the grammar or
// an earlier check already excludes, in release builds too.
[[noreturn]] void invariant_failed(std::string_view what, const char* file, int line);

#define QUARN_ASSERT(cond) \
  ((cond) ? (void)0 : ::quarn::invariant_failed("assertion failed: " #cond, __FILE__, __LINE__))
#define QUARN_UNREACHABLE(msg) ::quarn::invariant_failed(msg, __FILE__, __LINE__)

// The error half of an `Expected`, as std::unexpected is in C++23.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T>
struct IsUnexpected : std::false_type {};
template <class E>
struct IsUnexpected<Unexpected<E>> : std::true_type {};

// A value or an error, shaped like std::expected<T, E>. An `Unexpected<G>`
// converts when E can be built from G (an IoFailure becomes an AppError).
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !IsUnexpected<std::decay_t<U>>::value &&
                                              !std::is_same_v<std::decay_t<U>, Expected>,
                                          int> = 0>
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Expected*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return const_cast<Expected*>(this)->checked_value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &const_cast<Expected*>(this)->checked_value(); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Expected*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

 private:
  T& checked_value() {
    QUARN_ASSERT(has_value());
    return std::get<0>(v_);
  }
  E& checked_error() {
    QUARN_ASSERT(!has_value());
    return std::get<1>(v_);
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : error_(E(std::move(u.error))) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { QUARN_ASSERT(has_value()); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Expected*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

 private:
  E& checked_error() {
    QUARN_ASSERT(error_.has_value());
    return *error_;
  }
  std::optional<E> error_;
};

#define QUARN_CONCAT_INNER(a, b) a##b
#define QUARN_CONCAT(a, b) QUARN_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function, converted to its
// error type; otherwise continues.
#define TRY(expr)                                                                           \
  do {                                                                                      \
    auto quarn_try_result = (expr);                                                         \
    if (!quarn_try_result) return ::quarn::unexpected(std::move(quarn_try_result).error()); \
  } while (0)

// `TRY_ASSIGN(auto x, f());` declares x with the value of f() or returns its error.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(QUARN_CONCAT(quarn_try_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                        \
  auto tmp = (expr);                                            \
  if (!tmp) return ::quarn::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()

// A failed operating-system or codec operation. `code` keeps the system error
// (empty for codec and format errors), so the conversion to AppError can tell
// "permission denied" from the rest; `text` is what the user is shown.
struct IoFailure {
  std::error_code code;
  std::string text;
  std::string path;  // the path the failed operation named, as given; may be empty
  // For a failed file operation: the operation ("write to file") and the
  // system's reason ("No space left on device"), which its text leaves out;
  // empty otherwise.
  std::string operation;
  std::string reason;

  // The system's message followed by " (os error N)".
  static IoFailure from_errno(int err);
  // "failed to {operation} `{path}`", keeping the kind of `err` and its
  // message as `reason`.
  static IoFailure file_operation(int err, std::string_view operation, const std::string& path);
  // A component's own message (a codec, the tar reader), no system error.
  static IoFailure message(std::string text);
  // A ZIP entry whose content contradicts its headers, found while it is
  // read; it converts to InvalidZipArchive with `description`.
  static IoFailure invalid_zip(std::string description);
  // A ZIP archive held whole in memory (built, or decoded before it is read)
  // or one of its files that does not fit: "not enough memory to hold the
  // .zip archive".
  static IoFailure zip_out_of_memory();

  bool is_not_found() const;
  bool is_permission_denied() const;
  bool is_already_exists() const;
  bool is_invalid_zip() const;
};

template <class T>
using IoResult = Expected<T, IoFailure>;

// Runs `grow`, code that enlarges a buffer holding a ZIP archive or one of
// its files and returns nothing or an IoResult<void>. A failed allocation
// (std::bad_alloc, std::length_error) is `IoFailure::zip_out_of_memory()`,
// an ordinary failure instead of an abort.
template <class F>
IoResult<void> grow_zip_buffer(F&& grow) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      grow();
      return {};
    } else {
      return grow();
    }
  } catch (const std::bad_alloc&) {
    return unexpected(IoFailure::zip_out_of_memory());
  } catch (const std::length_error&) {
    return unexpected(IoFailure::zip_out_of_memory());
  }
}

// A failure composed for humans: one title line, detail lines, hint lines.
struct ErrorReport {
  std::string title;
  std::vector<std::string> details;
  std::vector<std::string> hints;

  static ErrorReport with_title(std::string title);
  ErrorReport& detail(std::string line) &;
  ErrorReport&& detail(std::string line) &&;
  ErrorReport& hint(std::string line) &;
  ErrorReport&& hint(std::string line) &&;

  // The report as written to the terminal, with the colour strings (empty
  // when colours are off) and the final RESET.
  std::string render() const;
};

// The one error type that reaches the entry point; nine variants.
class AppError {
 public:
  struct IoError {
    std::string reason;
    std::string detail;  // the system's reason for a failed file operation, if any
  };
  struct FileNotFound {
    std::string path;  // may be empty
  };
  struct AlreadyExists {};
  struct InvalidZipArchive {
    std::string description;
  };
  struct PermissionDenied {
    std::string error_message;
  };
  struct UnsupportedZipArchive {
    std::string description;
  };
  struct CompressingRootFolder {};
  struct DirectoryWalkError {
    std::string reason;
  };
  struct Custom {
    ErrorReport reason;
  };
  using Variant =
      std::variant<IoError, FileNotFound, AlreadyExists, InvalidZipArchive, PermissionDenied,
                   UnsupportedZipArchive, CompressingRootFolder, DirectoryWalkError, Custom>;

  template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                          !std::is_same_v<std::decay_t<V>, AppError>,
                                      int> = 0>
  AppError(V&& v) : value_(std::forward<V>(v)) {}
  AppError(ErrorReport report) : value_(Custom{std::move(report)}) {}
  // The I/O conversion, by kind: permission denied, already exists, not
  // found on opening or resolving a path (FileNotFound with that path), an
  // invalid ZIP entry (InvalidZipArchive), anything else IoError, which
  // keeps the system's reason of a failed file operation as its detail.
  AppError(const IoFailure& failure);
  AppError(IoFailure&& failure) : AppError(static_cast<const IoFailure&>(failure)) {}

  const Variant& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  ErrorReport report() const;
  std::string render() const { return report().render(); }

 private:
  Variant value_;
};

template <class T>
using Result = Expected<T, AppError>;

}  // namespace quarn
