#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ovra {

// A failure that carries the exact user-readable text. Callers that need to branch on the
// kind of failure use a richer type of their own (ToolError, KeychainFailure...).
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}

    const std::string& text() const { return message; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace ovra

// Propagates the error of an expected-returning expression, otherwise binds its value.
// g++ 12 has no monadic members on std::expected, so this keeps early returns readable.
#define OVRA_CONCAT_INNER(a, b) a##b
#define OVRA_CONCAT(a, b) OVRA_CONCAT_INNER(a, b)
#define OVRA_TRY_IMPL(tmp, decl, expr)                            \
    auto tmp = (expr);                                            \
    if (!tmp) return std::unexpected(std::move(tmp).error());     \
    decl = std::move(*tmp)
#define OVRA_TRY(decl, expr) OVRA_TRY_IMPL(OVRA_CONCAT(ovra_try_, __LINE__), decl, expr)
#define OVRA_CO_TRY_IMPL(tmp, decl, expr)                         \
    auto tmp = (expr);                                            \
    if (!tmp) co_return std::unexpected(std::move(tmp).error());  \
    decl = std::move(*tmp)
#define OVRA_CO_TRY(decl, expr) OVRA_CO_TRY_IMPL(OVRA_CONCAT(ovra_try_, __LINE__), decl, expr)
