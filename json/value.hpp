// The JSON value: null, boolean, number, string, array or object, or any of
// them already written out (writtenText). Objects
// keep their members sorted by byte-wise key order, so iteration (and so
// writing) is always in that order.
// Numbers come in three kinds. An integer (std::int64_t) or an unsigned
// integer above the int64 range (std::uint64_t) is exact and written in plain
// decimal: the reader gives one for a number written without fraction or
// exponent that fits 64 bits (but -0), and the gateway's own integers
// (request ids, milliseconds) are one. Every other number is a double. Each
// integer has one form: an unsigned value that fits int64 is held as int64,
// so asUnsigned() is always above INT64_MAX.
// Equality is by kind, then value: the integer 1 and the double 1.0 differ
// (they come from different texts, "1" and "1.0", though both are written 1,
// so a written 1.0 reads back as the integer), and 0.0 equals -0.0 as doubles
// compare. Only tests and fuzz harnesses compare values. Values are plain
// data: not synchronised, safe to share read-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::json {

class value;
using array = std::vector<value>;

// A value held as its written text: what the writer gives for some value
// (json::rewrite makes one), which writing copies unchanged. The reader
// never gives one, and it equals only the same text.
struct writtenText {
    std::string text;
    bool operator==(const writtenText&) const = default;
};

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
    using storage = std::variant<std::nullptr_t, bool, double, std::int64_t, std::uint64_t,
                                 std::string, array, object, writtenText>;

    value() noexcept : v_(nullptr) {}
    value(std::nullptr_t) noexcept : v_(nullptr) {}
    value(bool b) noexcept : v_(b) {}
    value(double d) noexcept : v_(d) {}
    value(std::int64_t i) noexcept : v_(i) {}
    value(std::uint64_t u) noexcept {
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            v_ = static_cast<std::int64_t>(u);
        } else {
            v_ = u;
        }
    }
    value(std::string s) noexcept : v_(std::move(s)) {}
    value(std::string_view s) : v_(std::string(s)) {}
    value(const char* s) : v_(std::string(s)) {}
    value(array a) noexcept : v_(std::move(a)) {}
    value(object o) noexcept : v_(std::move(o)) {}
    value(writtenText w) noexcept : v_(std::move(w)) {}
    // Any other integer or floating type is ambiguous on purpose.
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, double> &&
             !std::is_same_v<T, std::int64_t> && !std::is_same_v<T, std::uint64_t>) value(T)
    = delete;

    bool isNull() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
    bool isBool() const noexcept { return std::holds_alternative<bool>(v_); }
    // isNumber: a double; isInteger: an int64; isUnsigned: a uint64.
    bool isNumber() const noexcept { return std::holds_alternative<double>(v_); }
    bool isInteger() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
    bool isUnsigned() const noexcept { return std::holds_alternative<std::uint64_t>(v_); }
    bool isString() const noexcept { return std::holds_alternative<std::string>(v_); }
    bool isArray() const noexcept { return std::holds_alternative<array>(v_); }
    bool isObject() const noexcept { return std::holds_alternative<object>(v_); }
    bool isWritten() const noexcept { return std::holds_alternative<writtenText>(v_); }

    bool asBool() const { return std::get<bool>(v_); }
    double asNumber() const { return std::get<double>(v_); }
    std::int64_t asInteger() const { return std::get<std::int64_t>(v_); }
    std::uint64_t asUnsigned() const { return std::get<std::uint64_t>(v_); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    const array& asArray() const { return std::get<array>(v_); }
    array& asArray() { return std::get<array>(v_); }
    const object& asObject() const { return std::get<object>(v_); }
    object& asObject() { return std::get<object>(v_); }
    const writtenText& asWritten() const { return std::get<writtenText>(v_); }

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
