/*
 * Carries either a result or an error as an ordinary return value, so a caller branches on
 * `has_value()` or the bool conversion before reading either side. A failing function returns an
 * `unexpected`, whose payload the converting constructors copy or move into the error slot. The
 * primary template keeps both alternatives in one variant, while the `void` specialization has no
 * value to store and pairs an error object with a flag. Reading a value that is absent throws
 * `bad_expected_access` in both.
 */
#pragma once
// A value or an error. Internal operations return this instead of throwing across module boundaries.
// The interface follows the usual expected<T, E> shape: has_value(), value(), error(), operator*,
// operator->, value_or(), and qv::unexpected(e) to build an error.
#include <cassert>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

template <class E>
class unexpected {
public:
    explicit unexpected(E e) : error_(std::move(e)) {}
    const E& error() const& { return error_; }
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};
// Deduces by value, so `unexpected("x")` holds a `const char*`; the constructors taking
// `unexpected<G>` then convert it to an `E` such as `std::string`.
template <class E>
unexpected(E) -> unexpected<E>;

struct bad_expected_access : std::logic_error {
    bad_expected_access() : std::logic_error("bad expected access") {}
};

template <class T, class E>
class [[nodiscard]] expected {
public:
    using value_type = T;
    using error_type = E;

    // Default construction means success with a default `T`, not an error.
    expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // The exclusions leave copies and moves to the implicit constructors, and errors to the
    // `unexpected` overloads. Choosing the slot by index keeps the two apart even when `T` and `E`
    // are the same type.
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, expected> &&
                 !std::is_same_v<std::decay_t<U>, unexpected<E>>)
    expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
        requires std::is_constructible_v<E, const G&>
    expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
        requires std::is_constructible_v<E, G &&>
    expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::move(std::get<0>(v_)); }
    // Checked like `value()`: dereferencing an error throws rather than being undefined.
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Call only after a failed check: the assert vanishes under NDEBUG, where `std::get` throws
    // `std::bad_variant_access` instead.
    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::move(std::get<1>(v_)); }

    // Copies the stored value, even from a temporary; the fallback is converted to `T` only on
    // error.
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void check() const {
        if (!has_value()) throw bad_expected_access();
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    expected() = default;
    template <class G>
    expected(const unexpected<G>& u) : error_(u.error()), ok_(false) {}
    template <class G>
    expected(unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    void value() const {
        if (!ok_) throw bad_expected_access();
    }
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    // Exists on success too, so `E` must be default constructible, and `error()` then returns this
    // default without any check.
    E error_{};
    bool ok_ = true;
};

}  // namespace qv
