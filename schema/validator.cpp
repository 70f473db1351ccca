#include "schema/validator.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "json/write.hpp"

namespace tavrin::schema {

namespace {

// The instance kinds "type" names, as bits.
enum typeBit : std::uint8_t {
    nullBit = 1,
    booleanBit = 2,
    objectBit = 4,
    arrayBit = 8,
    numberBit = 16,
    stringBit = 32,
    integerBit = 64,
};

constexpr int none = -1;

bool isNumeric(const json::value& v) noexcept {
    return v.isNumber() || v.isInteger() || v.isUnsigned();
}

// Every int64 and uint64 is exact in a long double, so integers compare
// exactly with each other and with doubles.
long double numeric(const json::value& v) noexcept {
    if (v.isInteger()) return static_cast<long double>(v.asInteger());
    if (v.isUnsigned()) return static_cast<long double>(v.asUnsigned());
    return static_cast<long double>(v.asNumber());
}

// An integer by value: 1.0 is one.
bool isIntegral(const json::value& v) noexcept {
    if (v.isInteger() || v.isUnsigned()) return true;
    if (!v.isNumber()) return false;
    const double d = v.asNumber();
    return std::isfinite(d) && std::trunc(d) == d;
}

std::uint8_t typeOf(const json::value& v) noexcept {
    if (v.isNull()) return nullBit;
    if (v.isBool()) return booleanBit;
    if (v.isObject()) return objectBit;
    if (v.isArray()) return arrayBit;
    if (v.isString()) return stringBit;
    return isIntegral(v) ? static_cast<std::uint8_t>(numberBit | integerBit)
                         : static_cast<std::uint8_t>(numberBit);
}

std::uint8_t typeNamed(std::string_view name) noexcept {
    if (name == "null") return nullBit;
    if (name == "boolean") return booleanBit;
    if (name == "object") return objectBit;
    if (name == "array") return arrayBit;
    if (name == "number") return static_cast<std::uint8_t>(numberBit | integerBit);
    if (name == "string") return stringBit;
    if (name == "integer") return integerBit;
    return 0;
}

// Equality as JSON Schema has it: numbers by value, whatever their form.
bool sameJSON(const json::value& a, const json::value& b) {
    if (isNumeric(a) && isNumeric(b)) return numeric(a) == numeric(b);
    if (a.isArray() && b.isArray()) {
        const json::array& x = a.asArray();
        const json::array& y = b.asArray();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!sameJSON(x[i], y[i])) return false;
        return true;
    }
    if (a.isObject() && b.isObject()) {
        const json::object& x = a.asObject();
        const json::object& y = b.asObject();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !sameJSON(i->second, j->second)) return false;
        return true;
    }
    return a == b;
}

// The absolute value of an integer, exact for every int64 and uint64.
std::uint64_t magnitude(const json::value& v) noexcept {
    if (v.isUnsigned()) return v.asUnsigned();
    const std::int64_t i = v.asInteger();
    return i < 0 ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
}

std::size_t codePoints(std::string_view s) noexcept {
    std::size_t n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::optional<std::size_t> count(const json::value* v) {
    if (v == nullptr || !isIntegral(*v)) return std::nullopt;
    const long double n = numeric(*v);
    if (n < 0) return std::size_t{0};
    return static_cast<std::size_t>(n);
}

std::optional<long double> bound(const json::value* v) {
    if (v == nullptr || !isNumeric(*v)) return std::nullopt;
    return numeric(*v);
}

// A JSON pointer's token, escaped.
std::string pointerToken(std::string_view key) {
    std::string out;
    for (const char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The tokens of a URI fragment that is a JSON pointer ("#", "#/a/b"), or
// nullopt for any other reference.
std::optional<std::vector<std::string>> fragmentPointer(std::string_view ref) {
    if (ref.empty() || ref[0] != '#') return std::nullopt;
    std::string decoded;
    for (std::size_t i = 1; i < ref.size(); ++i) {
        if (ref[i] == '%' && i + 2 < ref.size() && hexDigit(ref[i + 1]) >= 0 &&
            hexDigit(ref[i + 2]) >= 0) {
            decoded += static_cast<char>(hexDigit(ref[i + 1]) * 16 + hexDigit(ref[i + 2]));
            i += 2;
        } else {
            decoded += ref[i];
        }
    }
    if (decoded.empty()) return std::vector<std::string>{};
    if (decoded[0] != '/') return std::nullopt;
    std::vector<std::string> tokens;
    std::string token;
    for (std::size_t i = 1; i <= decoded.size(); ++i) {
        if (i == decoded.size() || decoded[i] == '/') {
            tokens.push_back(std::move(token));
            token.clear();
        } else if (decoded[i] == '~' && i + 1 < decoded.size() &&
                   (decoded[i + 1] == '0' || decoded[i + 1] == '1')) {
            token += decoded[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            token += decoded[i];
        }
    }
    return tokens;
}

struct regex {
    std::string source;
    std::shared_ptr<icu::RegexPattern> pattern;  // null: ICU refused it, nothing matches
};

regex compileRegex(const std::string& source) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::shared_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, where, status));
    if (U_FAILURE(status)) pattern.reset();
    return {source, std::move(pattern)};
}

// Whether the pattern matches anywhere in s. A match that runs past its time
// limit (a pattern that backtracks without end) counts as none.
bool found(const regex& r, const std::string& s) {
    if (!r.pattern) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(s);
    std::unique_ptr<icu::RegexMatcher> matcher(r.pattern->matcher(text, status));
    if (U_FAILURE(status)) return false;
    matcher->setTimeLimit(100, status);  // in the matcher's own steps, about 0.1 s
    const bool hit = matcher->find(0, status);
    return U_SUCCESS(status) && hit;
}

struct node {
    bool rejectsAll = false;  // the schema false
    std::uint8_t types = 0;   // 0: any
    std::optional<json::array> enumOf;
    std::optional<json::value> constOf;
    std::optional<json::value> multipleOf;
    std::optional<long double> maximum, exclusiveMaximum, minimum, exclusiveMinimum;
    std::optional<std::size_t> maxLength, minLength;
    std::optional<regex> pattern;
    std::vector<int> prefixItems;
    int items = none;  // the items after prefixItems
    int contains = none;
    std::optional<std::size_t> maxContains, minContains, maxItems, minItems;
    bool uniqueItems = false;
    std::vector<std::pair<std::string, int>> properties;  // sorted by name
    std::vector<std::pair<regex, int>> patternProperties;
    int additionalProperties = none;
    int propertyNames = none;
    std::vector<std::string> required;
    std::vector<std::pair<std::string, std::vector<std::string>>> dependentRequired;
    std::vector<std::pair<std::string, int>> dependentSchemas;
    std::optional<std::size_t> maxProperties, minProperties;
    std::vector<int> allOf, anyOf, oneOf;
    int notOf = none, ifOf = none, thenOf = none, elseOf = none;
    int ref = none;
};

// Where violations go while an instance is checked; absent when only
// whether it passes is asked.
struct sink {
    std::vector<violation>& out;
    std::size_t limit;
    std::string path;
    bool full() const noexcept { return out.size() >= limit; }
};

// Appends a path segment for the span of a child's check.
class descent {
  public:
    descent(sink* s, std::string_view token) : sink_(s) {
        if (sink_ == nullptr) return;
        size_ = sink_->path.size();
        sink_->path += '/';
        sink_->path += pointerToken(token);
    }
    ~descent() {
        if (sink_ != nullptr) sink_->path.resize(size_);
    }
    descent(const descent&) = delete;
    descent& operator=(const descent&) = delete;

  private:
    sink* sink_;
    std::size_t size_ = 0;
};

std::string quoted(std::string_view s) {
    std::string out;
    json::writeString(out, s);
    return out;
}

std::string typeNames(std::uint8_t types) {
    static constexpr std::pair<std::uint8_t, std::string_view> names[] = {
        {nullBit, "null"},     {booleanBit, "boolean"}, {objectBit, "object"},  {arrayBit, "array"},
        {numberBit, "number"}, {stringBit, "string"},   {integerBit, "integer"}};
    std::string out;
    for (const auto& [bit, name] : names) {
        if ((types & bit) == 0) continue;
        if (bit == integerBit && (types & numberBit) != 0) continue;
        if (!out.empty()) out += " or ";
        out += name;
    }
    return out;
}

}  // namespace

struct compiledSchema::impl {
    std::vector<node> nodes;
    std::vector<std::string> unchecked;
    int root = none;

    bool check(int at, const json::value& v, sink* s) const;
    bool checkObject(const node& n, const json::value& v, sink* s) const;
    bool checkArray(const node& n, const json::array& a, sink* s) const;
    bool checkScalar(const node& n, const json::value& v, sink* s) const;
    bool checkLogic(const node& n, const json::value& v, sink* s) const;
};

namespace {

bool fail(sink* s, std::string rule) {
    if (s != nullptr && !s->full()) s->out.push_back({s->path, std::move(rule)});
    return false;
}

// Whether a check that came out ok so far may stop: only when nothing is
// collected and it failed, or the sink is full.
bool done(bool ok, sink* s) noexcept {
    return s == nullptr ? !ok : s->full();
}

class compiler {
  public:
    compiler(const json::value& root, compiledSchema::impl& out) : root_(root), out_(out) {
        legacy_ = declaresOlderDialect(root);
    }

    int compileAt(const json::value& schema, const std::string& pointer, bool atRoot) {
        if (auto it = byPointer_.find(pointer); it != byPointer_.end()) return it->second;
        const int at = static_cast<int>(out_.nodes.size());
        out_.nodes.emplace_back();
        byPointer_.emplace(pointer, at);
        if (schema.isBool()) {
            out_.nodes[static_cast<std::size_t>(at)].rejectsAll = !schema.asBool();
            return at;
        }
        if (!schema.isObject()) return at;
        fill(at, schema.asObject(), pointer, atRoot);
        return at;
    }

  private:
    static bool declaresOlderDialect(const json::value& root) {
        if (!root.isObject()) return false;
        const json::value* dialect = root.asObject().find("$schema");
        if (dialect == nullptr || !dialect->isString()) return false;
        const std::string& d = dialect->asString();
        return d.find("draft-04") != std::string::npos || d.find("draft-06") != std::string::npos ||
               d.find("draft-07") != std::string::npos;
    }

    void uncheck(std::string keyword) {
        if (std::find(out_.unchecked.begin(), out_.unchecked.end(), keyword) ==
            out_.unchecked.end())
            out_.unchecked.push_back(std::move(keyword));
    }

    node& at(int i) { return out_.nodes[static_cast<std::size_t>(i)]; }

    int child(const json::value& schema, const std::string& pointer, std::string_view keyword) {
        return compileAt(schema, pointer + "/" + pointerToken(keyword), false);
    }
    int child(const json::value& schema, const std::string& pointer, std::string_view keyword,
              std::string_view token) {
        return compileAt(schema, pointer + "/" + pointerToken(keyword) + "/" + pointerToken(token),
                         false);
    }

    std::vector<int> children(const json::value& list, const std::string& pointer,
                              std::string_view keyword) {
        std::vector<int> out;
        if (!list.isArray()) return out;
        for (std::size_t i = 0; i < list.asArray().size(); ++i)
            out.push_back(child(list.asArray()[i], pointer, keyword, std::to_string(i)));
        return out;
    }

    // The node a local reference names, or none (and the keyword noted) when
    // it names anything else.
    int resolve(const std::string& ref) {
        const auto tokens = fragmentPointer(ref);
        if (!tokens) {
            uncheck("$ref");
            return none;
        }
        const json::value* target = &root_;
        std::string pointer;
        for (const std::string& token : *tokens) {
            pointer += "/" + pointerToken(token);
            if (target->isObject()) {
                target = target->asObject().find(token);
            } else if (target->isArray() && !token.empty() && token.size() < 10 &&
                       std::all_of(token.begin(), token.end(),
                                   [](char c) { return c >= '0' && c <= '9'; }) &&
                       std::stoull(token) < target->asArray().size()) {
                target = &target->asArray()[std::stoull(token)];
            } else {
                target = nullptr;
            }
            if (target == nullptr) {
                uncheck("$ref");
                return none;
            }
        }
        return compileAt(*target, pointer, pointer.empty());
    }

    static std::vector<std::string> strings(const json::value* list) {
        std::vector<std::string> out;
        if (list == nullptr || !list->isArray()) return out;
        for (const json::value& item : list->asArray())
            if (item.isString()) out.push_back(item.asString());
        return out;
    }

    void fill(int i, const json::object& s, const std::string& p, bool atRoot) {
        for (std::string_view keyword :
             {"unevaluatedProperties", "unevaluatedItems", "$dynamicRef", "$recursiveRef"})
            if (s.find(keyword) != nullptr) uncheck(std::string(keyword));
        if (!atRoot && s.find("$id") != nullptr) uncheck("$id");
        if (const json::value* r = s.find("$ref"); r != nullptr && r->isString()) {
            const int target = resolve(r->asString());
            at(i).ref = target;
            if (legacy_) return;  // the older dialects: beside a reference, nothing counts
        }
        fillScalar(i, s, p);
        fillArray(i, s, p);
        fillObject(i, s, p);
        fillLogic(i, s, p);
    }

    void fillScalar(int i, const json::object& s, const std::string&) {
        if (const json::value* t = s.find("type")) {
            std::uint8_t bits = 0;
            if (t->isString()) bits = typeNamed(t->asString());
            if (t->isArray())
                for (const json::value& name : t->asArray())
                    if (name.isString()) bits |= typeNamed(name.asString());
            at(i).types = bits == 0 ? 0xFF : bits;
        }
        if (const json::value* e = s.find("enum"); e != nullptr && e->isArray())
            at(i).enumOf = e->asArray();
        if (const json::value* c = s.find("const")) at(i).constOf = *c;
        if (const json::value* m = s.find("multipleOf");
            m != nullptr && isNumeric(*m) && numeric(*m) > 0)
            at(i).multipleOf = *m;
        at(i).maximum = bound(s.find("maximum"));
        at(i).exclusiveMaximum = bound(s.find("exclusiveMaximum"));
        at(i).minimum = bound(s.find("minimum"));
        at(i).exclusiveMinimum = bound(s.find("exclusiveMinimum"));
        at(i).maxLength = count(s.find("maxLength"));
        at(i).minLength = count(s.find("minLength"));
        if (const json::value* r = s.find("pattern"); r != nullptr && r->isString())
            at(i).pattern = compileRegex(r->asString());
    }

    void fillArray(int i, const json::object& s, const std::string& p) {
        const json::value* items = s.find("items");
        if (const json::value* prefix = s.find("prefixItems")) {
            at(i).prefixItems = children(*prefix, p, "prefixItems");
        } else if (legacy_ && items != nullptr && items->isArray()) {
            at(i).prefixItems = children(*items, p, "items");
            if (const json::value* more = s.find("additionalItems"))
                at(i).items = child(*more, p, "additionalItems");
            items = nullptr;
        }
        if (items != nullptr && !items->isArray()) at(i).items = child(*items, p, "items");
        if (const json::value* c = s.find("contains")) at(i).contains = child(*c, p, "contains");
        at(i).maxContains = count(s.find("maxContains"));
        at(i).minContains = count(s.find("minContains"));
        at(i).maxItems = count(s.find("maxItems"));
        at(i).minItems = count(s.find("minItems"));
        if (const json::value* u = s.find("uniqueItems"); u != nullptr && u->isBool())
            at(i).uniqueItems = u->asBool();
    }

    void fillObject(int i, const json::object& s, const std::string& p) {
        if (const json::value* props = s.find("properties");
            props != nullptr && props->isObject()) {
            std::vector<std::pair<std::string, int>> out;
            for (const auto& [name, sub] : props->asObject())
                out.emplace_back(name, child(sub, p, "properties", name));
            at(i).properties = std::move(out);  // the object's order: sorted
        }
        if (const json::value* pp = s.find("patternProperties"); pp != nullptr && pp->isObject()) {
            std::vector<std::pair<regex, int>> out;
            for (const auto& [source, sub] : pp->asObject())
                out.emplace_back(compileRegex(source), child(sub, p, "patternProperties", source));
            at(i).patternProperties = std::move(out);
        }
        if (const json::value* a = s.find("additionalProperties"))
            at(i).additionalProperties = child(*a, p, "additionalProperties");
        if (const json::value* n = s.find("propertyNames"))
            at(i).propertyNames = child(*n, p, "propertyNames");
        at(i).required = strings(s.find("required"));
        at(i).maxProperties = count(s.find("maxProperties"));
        at(i).minProperties = count(s.find("minProperties"));
        auto dependencies = [&](const json::value* deps, std::string_view keyword, bool names,
                                bool schemas) {
            if (deps == nullptr || !deps->isObject()) return;
            for (const auto& [name, dep] : deps->asObject()) {
                if (names && dep.isArray()) {
                    at(i).dependentRequired.emplace_back(name, strings(&dep));
                } else if (schemas && (dep.isObject() || dep.isBool())) {
                    const int sub = child(dep, p, keyword, name);
                    at(i).dependentSchemas.emplace_back(name, sub);
                }
            }
        };
        dependencies(s.find("dependentRequired"), "dependentRequired", true, false);
        dependencies(s.find("dependentSchemas"), "dependentSchemas", false, true);
        if (legacy_) dependencies(s.find("dependencies"), "dependencies", true, true);
    }

    void fillLogic(int i, const json::object& s, const std::string& p) {
        if (const json::value* all = s.find("allOf")) at(i).allOf = children(*all, p, "allOf");
        if (const json::value* any = s.find("anyOf")) at(i).anyOf = children(*any, p, "anyOf");
        if (const json::value* one = s.find("oneOf")) at(i).oneOf = children(*one, p, "oneOf");
        if (const json::value* n = s.find("not")) at(i).notOf = child(*n, p, "not");
        if (const json::value* c = s.find("if")) {
            at(i).ifOf = child(*c, p, "if");
            if (const json::value* t = s.find("then")) at(i).thenOf = child(*t, p, "then");
            if (const json::value* e = s.find("else")) at(i).elseOf = child(*e, p, "else");
        }
    }

    const json::value& root_;
    compiledSchema::impl& out_;
    bool legacy_ = false;
    std::map<std::string, int> byPointer_;
};

}  // namespace

bool compiledSchema::impl::check(int at, const json::value& v, sink* s) const {
    const node& n = nodes[static_cast<std::size_t>(at)];
    if (n.rejectsAll) return fail(s, "false: nothing is allowed");
    bool ok = true;
    if (n.ref != none) {
        ok = check(n.ref, v, s);
        if (done(ok, s)) return ok;
    }
    if (n.types != 0 && (typeOf(v) & n.types) == 0) {
        ok = fail(s, "type: " + typeNames(n.types) + " wanted");
        if (done(ok, s)) return ok;
    }
    ok = checkScalar(n, v, s) && ok;
    if (done(ok, s)) return ok;
    if (v.isObject()) {
        ok = checkObject(n, v, s) && ok;
        if (done(ok, s)) return ok;
    } else if (v.isArray()) {
        ok = checkArray(n, v.asArray(), s) && ok;
        if (done(ok, s)) return ok;
    }
    return checkLogic(n, v, s) && ok;
}

bool compiledSchema::impl::checkScalar(const node& n, const json::value& v, sink* s) const {
    bool ok = true;
    if (n.enumOf && std::none_of(n.enumOf->begin(), n.enumOf->end(),
                                 [&v](const json::value& e) { return sameJSON(e, v); })) {
        ok = fail(s, "enum: not one of " + json::write(json::value(*n.enumOf)));
        if (done(ok, s)) return ok;
    }
    if (n.constOf && !sameJSON(*n.constOf, v)) {
        ok = fail(s, "const: " + json::write(*n.constOf) + " wanted");
        if (done(ok, s)) return ok;
    }
    if (isNumeric(v)) {
        const long double x = numeric(v);
        auto limit = [&](const std::optional<long double>& b, bool met, std::string_view name) {
            if (!b || met) return true;
            std::string text;
            json::writeNumber(text, static_cast<double>(*b));
            return fail(s, std::string(name) + ": " + text);
        };
        ok = limit(n.maximum, n.maximum && x <= *n.maximum, "maximum") && ok;
        ok = limit(n.exclusiveMaximum, n.exclusiveMaximum && x < *n.exclusiveMaximum,
                   "exclusiveMaximum") &&
             ok;
        ok = limit(n.minimum, n.minimum && x >= *n.minimum, "minimum") && ok;
        ok = limit(n.exclusiveMinimum, n.exclusiveMinimum && x > *n.exclusiveMinimum,
                   "exclusiveMinimum") &&
             ok;
        if (done(ok, s)) return ok;
        if (n.multipleOf) {
            bool multiple = false;
            const json::value& m = *n.multipleOf;
            if ((v.isInteger() || v.isUnsigned()) && (m.isInteger() || m.isUnsigned())) {
                multiple = magnitude(v) % magnitude(m) == 0;
            } else {
                const long double q = x / numeric(m);
                multiple = std::isfinite(q) &&
                           std::fabs(q - std::round(q)) <= 1e-9L * std::max(1.0L, std::fabs(q));
            }
            if (!multiple) ok = fail(s, "multipleOf: " + json::write(m));
            if (done(ok, s)) return ok;
        }
    }
    if (v.isString()) {
        const std::string& text = v.asString();
        if (n.maxLength || n.minLength) {
            const std::size_t length = codePoints(text);
            if (n.maxLength && length > *n.maxLength)
                ok = fail(s, "maxLength: " + std::to_string(*n.maxLength));
            if (n.minLength && length < *n.minLength)
                ok = fail(s, "minLength: " + std::to_string(*n.minLength));
            if (done(ok, s)) return ok;
        }
        if (n.pattern && !found(*n.pattern, text))
            ok = fail(s, "pattern: " + quoted(n.pattern->source));
    }
    return ok;
}

bool compiledSchema::impl::checkArray(const node& n, const json::array& a, sink* s) const {
    bool ok = true;
    if (n.maxItems && a.size() > *n.maxItems)
        ok = fail(s, "maxItems: " + std::to_string(*n.maxItems));
    if (n.minItems && a.size() < *n.minItems)
        ok = fail(s, "minItems: " + std::to_string(*n.minItems));
    if (done(ok, s)) return ok;
    if (n.uniqueItems) {
        for (std::size_t i = 0; i < a.size() && ok; ++i)
            for (std::size_t j = i + 1; j < a.size() && ok; ++j)
                if (sameJSON(a[i], a[j]))
                    ok = fail(s, "uniqueItems: items " + std::to_string(i) + " and " +
                                     std::to_string(j) + " are equal");
        if (done(ok, s)) return ok;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int sub = i < n.prefixItems.size() ? n.prefixItems[i] : n.items;
        if (sub == none) {
            if (i >= n.prefixItems.size()) break;
            continue;
        }
        const descent into(s, std::to_string(i));
        ok = check(sub, a[i], s) && ok;
        if (done(ok, s)) return ok;
    }
    if (n.contains != none) {
        std::size_t matched = 0;
        for (const json::value& item : a)
            if (check(n.contains, item, nullptr)) ++matched;
        const std::size_t least = n.minContains.value_or(1);
        if (matched < least)
            ok = fail(s, "contains: " + std::to_string(least == 0 ? 1 : least) +
                             " matching item(s) wanted, " + std::to_string(matched) + " found");
        if (n.maxContains && matched > *n.maxContains)
            ok = fail(s, "maxContains: " + std::to_string(*n.maxContains));
    }
    return ok;
}

bool compiledSchema::impl::checkObject(const node& n, const json::value& v, sink* s) const {
    const json::object& o = v.asObject();
    bool ok = true;
    for (const std::string& name : n.required) {
        if (o.find(name) != nullptr) continue;
        ok = fail(s, "required: " + quoted(name) + " missing");
        if (done(ok, s)) return ok;
    }
    if (n.maxProperties && o.size() > *n.maxProperties)
        ok = fail(s, "maxProperties: " + std::to_string(*n.maxProperties));
    if (n.minProperties && o.size() < *n.minProperties)
        ok = fail(s, "minProperties: " + std::to_string(*n.minProperties));
    if (done(ok, s)) return ok;
    for (const auto& [name, needed] : n.dependentRequired) {
        if (o.find(name) == nullptr) continue;
        for (const std::string& other : needed) {
            if (o.find(other) != nullptr) continue;
            ok = fail(
                s, "dependentRequired: " + quoted(other) + " missing, needed by " + quoted(name));
            if (done(ok, s)) return ok;
        }
    }
    for (const auto& [name, sub] : n.dependentSchemas) {
        if (o.find(name) == nullptr) continue;
        ok = check(sub, v, s) && ok;
        if (done(ok, s)) return ok;
    }
    // Both sorted by name: one pass.
    auto declared = n.properties.begin();
    for (const auto& [name, item] : o) {
        while (declared != n.properties.end() && declared->first < name)
            ++declared;
        bool covered = false;
        if (declared != n.properties.end() && declared->first == name) {
            covered = true;
            const descent into(s, name);
            ok = check(declared->second, item, s) && ok;
            if (done(ok, s)) return ok;
        }
        for (const auto& [re, sub] : n.patternProperties) {
            if (!found(re, name)) continue;
            covered = true;
            const descent into(s, name);
            ok = check(sub, item, s) && ok;
            if (done(ok, s)) return ok;
        }
        if (!covered && n.additionalProperties != none) {
            const descent into(s, name);
            if (nodes[static_cast<std::size_t>(n.additionalProperties)].rejectsAll) {
                ok = fail(s, "additionalProperties: not allowed");
            } else {
                ok = check(n.additionalProperties, item, s) && ok;
            }
            if (done(ok, s)) return ok;
        }
        if (n.propertyNames != none && !check(n.propertyNames, json::value(name), nullptr)) {
            const descent into(s, name);
            ok = fail(s, "propertyNames: name not allowed");
            if (done(ok, s)) return ok;
        }
    }
    return ok;
}

bool compiledSchema::impl::checkLogic(const node& n, const json::value& v, sink* s) const {
    bool ok = true;
    for (const int sub : n.allOf) {
        ok = check(sub, v, s) && ok;
        if (done(ok, s)) return ok;
    }
    if (!n.anyOf.empty() && std::none_of(n.anyOf.begin(), n.anyOf.end(),
                                         [&](int sub) { return check(sub, v, nullptr); })) {
        ok = fail(s, "anyOf: no subschema matches");
        if (done(ok, s)) return ok;
    }
    if (!n.oneOf.empty()) {
        const auto matches = std::count_if(n.oneOf.begin(), n.oneOf.end(),
                                           [&](int sub) { return check(sub, v, nullptr); });
        if (matches != 1) {
            ok = fail(s, "oneOf: " + std::to_string(matches) + " subschemas match, 1 wanted");
            if (done(ok, s)) return ok;
        }
    }
    if (n.notOf != none && check(n.notOf, v, nullptr)) {
        ok = fail(s, "not: the subschema matches");
        if (done(ok, s)) return ok;
    }
    if (n.ifOf != none) {
        const int branch = check(n.ifOf, v, nullptr) ? n.thenOf : n.elseOf;
        if (branch != none) ok = check(branch, v, s) && ok;
    }
    return ok;
}

compiledSchema::compiledSchema() : impl_(std::make_unique<impl>()) {}
compiledSchema::~compiledSchema() = default;
compiledSchema::compiledSchema(compiledSchema&&) noexcept = default;
compiledSchema& compiledSchema::operator=(compiledSchema&&) noexcept = default;

compiledSchema compiledSchema::compile(const json::value& schema) {
    compiledSchema out;
    compiler c(schema, *out.impl_);
    out.impl_->root = c.compileAt(schema, "", true);
    return out;
}

const std::vector<std::string>& compiledSchema::uncheckedKeywords() const noexcept {
    return impl_->unchecked;
}

bool compiledSchema::enforced() const noexcept {
    return impl_->unchecked.empty();
}

bool compiledSchema::accepts(const json::value& instance) const {
    if (!enforced() || impl_->root == none) return true;
    return impl_->check(impl_->root, instance, nullptr);
}

std::vector<violation> compiledSchema::violations(const json::value& instance,
                                                  std::size_t limit) const {
    std::vector<violation> out;
    if (!enforced() || impl_->root == none || limit == 0) return out;
    sink s{out, limit, {}};
    impl_->check(impl_->root, instance, &s);
    return out;
}

std::string describe(const std::vector<violation>& found) {
    std::string out;
    for (const violation& v : found) {
        if (!out.empty()) out += "; ";
        out += v.path.empty() ? "/" : v.path;
        out += ": ";
        out += v.rule;
    }
    return out;
}

}  // namespace tavrin::schema
