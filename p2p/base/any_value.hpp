// A move-only type-erased value: handler events and commands cross the swarm in
// it, so the swarm needs to know nothing of each protocol's own types.
#pragma once

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace p2p {

class AnyValue {
public:
    AnyValue() = default;
    template <class T, class D = std::decay_t<T>>
        requires(!std::is_same_v<D, AnyValue>)
    AnyValue(T&& value) : holder_(std::make_unique<Holder<D>>(std::forward<T>(value))) {}

    AnyValue(AnyValue&&) noexcept = default;
    AnyValue& operator=(AnyValue&&) noexcept = default;

    bool has_value() const noexcept { return holder_ != nullptr; }

    template <class T>
    T* get_if() noexcept {
        if (!holder_ || holder_->type() != typeid(T)) return nullptr;
        return &static_cast<Holder<T>*>(holder_.get())->value;
    }

    template <class T>
    bool holds() const noexcept {
        return holder_ && holder_->type() == typeid(T);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual const std::type_info& type() const noexcept = 0;
    };
    template <class T>
    struct Holder final : Base {
        template <class U>
        explicit Holder(U&& v) : value(std::forward<U>(v)) {}
        const std::type_info& type() const noexcept override { return typeid(T); }
        T value;
    };
    std::unique_ptr<Base> holder_;
};

}  // namespace p2p
