// Result<T>: a value or an Error (an expected-like type for C++20).
//
//   Result<int> parse(std::string_view);
//   if (auto r = parse(s); !r) return r.error().context("Invalid listen address");
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "p2p/base/error.hpp"

namespace p2p {

// Wraps an Error so that it converts into any Result<T>.
struct Failure {
    Error error;
};
inline Failure fail(Error e) { return Failure{std::move(e)}; }
inline Failure fail(std::string message) { return Failure{Error(std::move(message))}; }
inline Failure fail(std::error_code code) { return Failure{Error(code)}; }

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    // An empty result holds an error; it exists for asio, whose co_spawn needs a
    // default-constructible result type.
    Result() : state_(std::in_place_index<1>, Error("no result")) {}
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure f) : state_(std::in_place_index<1>, std::move(f.error)) {}
    Result(Error e) : state_(std::in_place_index<1>, std::move(e)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Failure> &&
                 !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

    // The error with `text` wrapped around it (only when !ok()).
    Failure context(std::string text) const& { return Failure{error().context(std::move(text))}; }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure f) : error_(std::move(f.error)), failed_(true) {}
    Result(Error e) : error_(std::move(e)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { assert(ok()); }
    const Error& error() const& { assert(failed_); return error_; }
    Error&& error() && { assert(failed_); return std::move(error_); }
    Failure context(std::string text) const& { return Failure{error().context(std::move(text))}; }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace p2p
