// One error type for the whole program: errors are values, matched by kind
// through the chain of causes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmorine {

class Error;
// A null Err means success.
using Err = std::shared_ptr<const Error>;

class Error {
 public:
  explicit Error(std::string text, Err cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  virtual ~Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  const std::string& text() const { return text_; }
  const Err& cause() const { return cause_; }

  // A type may claim to match a target other than itself (an errno kind
  // matching ErrNotExist, say). Identity is checked by Is, not here.
  virtual bool is(const Err& /*target*/) const { return false; }

 private:
  std::string text_;
  Err cause_;
};

// A new error with its own identity: sentinels are made this way and
// matched by address.
[[nodiscard]] Err NewError(std::string text);

// An error whose text is already complete (it holds the cause's text where
// the format put it) and that keeps cause matchable.
[[nodiscard]] Err Wrap(Err cause, std::string text);

// "prefix: cause" — the most common way of adding context.
[[nodiscard]] Err Prefix(std::string_view prefix, Err cause);

// True when err or one of its causes is target, or claims to be.
bool Is(const Err& err, const Err& target);

// The first error of dynamic type T in the chain, or null.
template <class T>
const T* As(const Err& err) {
  for (const Error* e = err.get(); e != nullptr; e = e->cause().get()) {
    if (auto* t = dynamic_cast<const T*>(e)) return t;
  }
  return nullptr;
}

// The text of an error, empty for success.
inline std::string Text(const Err& err) { return err ? err->text() : std::string(); }

template <class T>
using Result = std::expected<T, Err>;

// The error of a result, null when it holds a value.
template <class T>
[[nodiscard]] Err ErrorOf(const Result<T>& r) {
  return r ? nullptr : r.error();
}

inline std::unexpected<Err> Fail(Err err) { return std::unexpected<Err>(std::move(err)); }

namespace internal {
// What the macros below return: converts to a plain Err or to any Result.
struct Failure {
  Err err;
  operator Err() && { return std::move(err); }
  template <class T>
  operator std::expected<T, Err>() && {
    return std::unexpected<Err>(std::move(err));
  }
};
}  // namespace internal

}  // namespace velmorine

#define VM_CONCAT_INNER(a, b) a##b
#define VM_CONCAT(a, b) VM_CONCAT_INNER(a, b)

// Returns the error of an Err-valued expression, from a function that
// returns either Err or a Result.
#define RETURN_IF_ERROR(expr) VM_RETURN_IF_ERROR_IMPL(VM_CONCAT(vm_err_, __COUNTER__), expr)
#define VM_RETURN_IF_ERROR_IMPL(name, expr)                    \
  do {                                                         \
    if (::velmorine::Err name = (expr)) {                      \
      return ::velmorine::internal::Failure{std::move(name)};  \
    }                                                          \
  } while (0)

// lhs = the value of a Result-valued expression, or return its error.
#define ASSIGN_OR_RETURN(lhs, expr) VM_ASSIGN_OR_RETURN_IMPL(VM_CONCAT(vm_res_, __COUNTER__), lhs, expr)
#define VM_ASSIGN_OR_RETURN_IMPL(name, lhs, expr)                          \
  auto name = (expr);                                                      \
  if (!name) {                                                             \
    return ::velmorine::internal::Failure{std::move(name).error()};        \
  }                                                                        \
  lhs = std::move(*name)
