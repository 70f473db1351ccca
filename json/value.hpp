// The JSON value: null, boolean, number (double), string, array or object.
// Objects keep their members sorted by byte-wise key order, so iteration (and
// so writing) is always in that order. A value also holds an integer kind for
// the gateway's own integers (request ids, milliseconds), which the writer
// prints in plain decimal; the reader never produces it. Values are plain
// data: not synchronised, safe to share read-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::json {

class value;
using array = std::vector<value>;

class object {
  public:
    using member = std::pair<std::string, value>;
    using const_iterator = std::vector<member>::const_iterator;

    object() = default;
    object(std::initializer_list<member> members);

    // An object of members already sorted by key with no key repeated.
    static object fromSortedUnique(std::vector<member> members);

    // Inserts or replaces the member key.
    void set(std::string key, value v);
    // The member's value, or nullptr when absent.
    const value* find(std::string_view key) const noexcept;

    const_iterator begin() const noexcept { return members_.begin(); }
    const_iterator end() const noexcept { return members_.end(); }
    std::size_t size() const noexcept;
    bool empty() const noexcept;
    bool operator==(const object& other) const;

  private:
    std::vector<member> members_;  // sorted by key, unique keys
};

class value {
  public:
    using storage =
        std::variant<std::nullptr_t, bool, double, std::int64_t, std::string, array, object>;

    value() noexcept : v_(nullptr) {}
    value(std::nullptr_t) noexcept : v_(nullptr) {}
    value(bool b) noexcept : v_(b) {}
    value(double d) noexcept : v_(d) {}
    value(std::int64_t i) noexcept : v_(i) {}
    value(std::string s) noexcept : v_(std::move(s)) {}
    value(std::string_view s) : v_(std::string(s)) {}
    value(const char* s) : v_(std::string(s)) {}
    value(array a) noexcept : v_(std::move(a)) {}
    value(object o) noexcept : v_(std::move(o)) {}
    // Any other integer or floating type is ambiguous on purpose.
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, double> &&
             !std::is_same_v<T, std::int64_t>) value(T)
    = delete;

    bool isNull() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
    bool isBool() const noexcept { return std::holds_alternative<bool>(v_); }
    bool isNumber() const noexcept { return std::holds_alternative<double>(v_); }
    bool isInteger() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
    bool isString() const noexcept { return std::holds_alternative<std::string>(v_); }
    bool isArray() const noexcept { return std::holds_alternative<array>(v_); }
    bool isObject() const noexcept { return std::holds_alternative<object>(v_); }

    bool asBool() const { return std::get<bool>(v_); }
    double asNumber() const { return std::get<double>(v_); }
    std::int64_t asInteger() const { return std::get<std::int64_t>(v_); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    const array& asArray() const { return std::get<array>(v_); }
    array& asArray() { return std::get<array>(v_); }
    const object& asObject() const { return std::get<object>(v_); }
    object& asObject() { return std::get<object>(v_); }

    const storage& get() const noexcept { return v_; }
    bool operator==(const value& other) const { return v_ == other.v_; }

  private:
    storage v_;
};

inline object::object(std::initializer_list<member> members) {
    for (const auto& m : members)
        set(m.first, m.second);
}

inline void object::set(std::string key, value v) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(v);
    } else {
        members_.emplace(it, std::move(key), std::move(v));
    }
}

inline const value* object::find(std::string_view key) const noexcept {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const member& m, std::string_view k) { return m.first < k; });
    if (it != members_.end() && it->first == key) return &it->second;
    return nullptr;
}

inline object object::fromSortedUnique(std::vector<member> members) {
    object o;
    o.members_ = std::move(members);
    return o;
}

inline std::size_t object::size() const noexcept {
    return members_.size();
}

inline bool object::empty() const noexcept {
    return members_.empty();
}

inline bool object::operator==(const object& other) const {
    return members_ == other.members_;
}

}  // namespace tavrin::json
