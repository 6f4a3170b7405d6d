#pragma once
// Result-or-error vocabulary shared by every module. No exception crosses a
// module boundary: operations return Result<T>, and the error carries both a
// classifying code and the sentence that is shown to the user or logged.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <boost/assert/source_location.hpp>

#include <string>
#include <type_traits>
#include <utility>

namespace wm {

struct Error {
  boost::system::error_code code;
  std::string text;  // user-facing sentence; never contains secrets

  Error() = default;
  Error(boost::system::error_code c, std::string t) : code(c), text(std::move(t)) {}
  explicit Error(boost::system::error_code c) : code(c), text(c.message()) {}

  const std::string& what() const { return text; }
};

// Lets Result<T>::value() throw when someone insists; normal code checks first.
[[noreturn]] void throw_exception_from_error(Error const& e, boost::source_location const& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// Kinds of failure that callers act on (the route adapter turns them into
// HTTP statuses). Protocol libraries keep their own finer categories (IMAP,
// SMTP); these are the webmail's own.
enum class errc {
  invalid_argument = 1,  // the request is malformed or out of range
  not_found,             // what was asked for does not exist
  unauthenticated,       // not signed in, or wrong credentials
  forbidden,             // not allowed for this mailbox, or the feature is off
  rate_limited,          // too many attempts
  conflict,              // the state changed under the request
  local,                 // a failure of this process or its files
  deadline,              // an outside service did not answer in time
  unavailable,           // an outside service failed or refused
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) { return {static_cast<int>(e), category()}; }

// Error with a code and the sentence for the user.
inline Error makeError(errc c, std::string text) { return Error(make_error_code(c), std::move(text)); }

// Error with only a text (no classifying code). Error has no constructor from a
// bare string on purpose: Result<std::string> would not know which side it is.
inline Error makeError(std::string text) { return Error(boost::system::error_code{}, std::move(text)); }

// Prefixes an error's text with context, keeping the code ("decode x: <why>").
inline Error wrapError(const std::string& prefix, Error e) {
  e.text = prefix + ": " + e.text;
  return e;
}

}  // namespace wm

template <>
struct boost::system::is_error_code_enum<wm::errc> : std::true_type {};

#define WM_CONCAT_INNER_(a, b) a##b
#define WM_CONCAT_(a, b) WM_CONCAT_INNER_(a, b)

// WM_TRY(auto x, expr): evaluate expr (a Result); on error return it, else bind.
#define WM_TRY(decl, expr)                                    \
  auto WM_CONCAT_(wm_try_, __LINE__) = (expr);                \
  if (!WM_CONCAT_(wm_try_, __LINE__))                         \
    return std::move(WM_CONCAT_(wm_try_, __LINE__)).error();  \
  decl = std::move(*WM_CONCAT_(wm_try_, __LINE__))

// Same inside a coroutine returning awaitable<Result<U>>; expr may be co_await.
#define WM_CO_TRY(decl, expr)                                    \
  auto WM_CONCAT_(wm_try_, __LINE__) = (expr);                   \
  if (!WM_CONCAT_(wm_try_, __LINE__))                            \
    co_return std::move(WM_CONCAT_(wm_try_, __LINE__)).error();  \
  decl = std::move(*WM_CONCAT_(wm_try_, __LINE__))

// Status-only forms for Result<void>.
#define WM_TRY_VOID(expr)                                     \
  do {                                                        \
    auto wm_try_v_ = (expr);                                  \
    if (!wm_try_v_) return std::move(wm_try_v_).error();      \
  } while (0)
#define WM_CO_TRY_VOID(expr)                                  \
  do {                                                        \
    auto wm_try_v_ = (expr);                                  \
    if (!wm_try_v_) co_return std::move(wm_try_v_).error();   \
  } while (0)
