#include "query/routes.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "json/read.hpp"
#include "json/write.hpp"
#include "query/routes_builtin.hpp"
#include "text/text.hpp"

namespace tavrin::query {

namespace {

constexpr std::string_view entityMark = "{entity}";
constexpr std::string_view questionMark = "{question}";

base::error fault(std::string why) {
    return base::error(base::errorKind::config, std::move(why));
}

// "rule 2: why".
base::error faultIn(const std::string& where, std::string why) {
    return fault(where + ": " + std::move(why));
}

std::string quoted(std::string_view text) {
    std::string out;
    json::writeString(out, text);
    return out;
}

// The members an object may have; the first other one is refused.
base::result<void> onlyMembers(const json::object& o, std::initializer_list<std::string_view> known,
                               const std::string& where) {
    for (const auto& [key, v] : o) {
        bool listed = false;
        for (std::string_view name : known)
            listed = listed || key == name;
        if (!listed) {
            std::string why = "unknown member " + quoted(key);
            return std::unexpected(where.empty() ? fault(std::move(why))
                                                 : faultIn(where, std::move(why)));
        }
    }
    return {};
}

base::result<std::string> stringMember(const json::object& o, std::string_view name,
                                       const std::string& where) {
    const json::value* v = o.find(name);
    if (v == nullptr) return std::string();
    if (!v->isString())
        return std::unexpected(faultIn(where, std::string(name) + ": want a string"));
    return v->asString();
}

base::result<bool> boolMember(const json::object& o, std::string_view name,
                              const std::string& where) {
    const json::value* v = o.find(name);
    if (v == nullptr) return false;
    if (!v->isBool()) {
        return std::unexpected(faultIn(where, std::string(name) + ": want true or false"));
    }
    return v->asBool();
}

base::result<json::object> objectMember(const json::object& o, std::string_view name,
                                        const std::string& where) {
    const json::value* v = o.find(name);
    if (v == nullptr) return json::object{};
    if (!v->isObject())
        return std::unexpected(faultIn(where, std::string(name) + ": want an object"));
    return v->asObject();
}

// Absent is empty; an empty string is refused as what.
base::result<std::vector<std::string>> stringsMember(const json::object& o, std::string_view name,
                                                     const std::string& where,
                                                     const std::string& emptyOne) {
    std::vector<std::string> out;
    const json::value* v = o.find(name);
    if (v == nullptr) return out;
    if (!v->isArray()) {
        return std::unexpected(faultIn(where, std::string(name) + ": want an array of strings"));
    }
    for (const json::value& item : v->asArray()) {
        if (!item.isString()) {
            return std::unexpected(
                faultIn(where, std::string(name) + ": want an array of strings"));
        }
        if (item.asString().empty()) return std::unexpected(faultIn(where, emptyOne));
        out.push_back(item.asString());
    }
    return out;
}

// A placeholder is a whole string value; one inside a longer string would be
// sent as written, which is never what was meant.
base::result<void> checkTemplate(const json::value& v, const std::string& where) {
    if (v.isString()) {
        const std::string& s = v.asString();
        if (s == entityMark || s == questionMark) return {};
        if (s.find(entityMark) != std::string::npos || s.find(questionMark) != std::string::npos) {
            return std::unexpected(
                faultIn(where, "args: placeholder inside a longer string: " + quoted(s)));
        }
    } else if (v.isArray()) {
        for (const json::value& item : v.asArray()) {
            if (auto ok = checkTemplate(item, where); !ok) return ok;
        }
    } else if (v.isObject()) {
        for (const auto& [key, item] : v.asObject()) {
            if (auto ok = checkTemplate(item, where); !ok) return ok;
        }
    }
    return {};
}

// One step of a path: a member (empty only for the first, when the result is
// itself an array), then how many "[*]".
struct pathStep {
    std::string member;
    std::size_t each = 0;
};

base::result<std::vector<pathStep>> parsePath(std::string_view path) {
    const auto bad = [path](std::string why) {
        return std::unexpected(fault("path " + quoted(path) + ": " + std::move(why)));
    };
    if (path.empty()) return bad("empty");
    std::vector<pathStep> steps;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = std::min(path.find('.', at), path.size());
        std::string_view segment = path.substr(at, end - at);
        pathStep step;
        const std::size_t bracket = std::min(segment.find('['), segment.size());
        step.member = std::string(segment.substr(0, bracket));
        if (step.member.find(']') != std::string::npos) return bad("want [*] after a member name");
        for (std::string_view rest = segment.substr(bracket); !rest.empty();
             rest.remove_prefix(3)) {
            if (!rest.starts_with("[*]")) return bad("want [*] after a member name");
            ++step.each;
        }
        if (step.member.empty() && (step.each == 0 || !steps.empty())) {
            return bad("empty member name");
        }
        steps.push_back(std::move(step));
        if (end == path.size()) break;
        at = end + 1;
    }
    return steps;
}

base::result<entityList> readEntityList(const json::value& v, const std::string& where) {
    if (!v.isObject()) return std::unexpected(faultIn(where, "want an object"));
    const json::object& o = v.asObject();
    if (auto ok = onlyMembers(o, {"prefix", "names", "from"}, where); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    entityList list;
    auto prefix = stringMember(o, "prefix", where);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    list.prefix = std::move(*prefix);
    const bool hasNames = o.find("names") != nullptr;
    const json::value* from = o.find("from");
    if (hasNames == (from != nullptr)) {
        return std::unexpected(faultIn(where, "give either names or from"));
    }
    if (hasNames) {
        auto names = stringsMember(o, "names", where, "empty name");
        if (!names) return std::unexpected(std::move(names.error()));
        list.names = entityNames(std::move(*names));
        return list;
    }
    const std::string fromWhere = where + ": from";
    if (!from->isObject()) return std::unexpected(faultIn(fromWhere, "want an object"));
    const json::object& f = from->asObject();
    if (auto ok = onlyMembers(f, {"tool", "args", "path"}, fromWhere); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    entitySource source;
    auto tool = stringMember(f, "tool", fromWhere);
    if (!tool) return std::unexpected(std::move(tool.error()));
    if (tool->empty()) return std::unexpected(faultIn(fromWhere, "no tool"));
    auto args = objectMember(f, "args", fromWhere);
    if (!args) return std::unexpected(std::move(args.error()));
    auto path = stringMember(f, "path", fromWhere);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto steps = parsePath(*path); !steps) {
        return std::unexpected(faultIn(fromWhere, steps.error().message()));
    }
    list.from = entitySource{std::move(*tool), std::move(*args), std::move(*path)};
    return list;
}

base::result<routeRule> readRule(const json::value& v, const std::string& where, bool last,
                                 bool haveEntities) {
    if (!v.isObject()) return std::unexpected(faultIn(where, "want an object"));
    const json::object& o = v.asObject();
    if (auto ok = onlyMembers(o, {"phrases", "tool", "args", "needs_entity", "help"}, where); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    routeRule rule;
    auto phrases = stringsMember(o, "phrases", where, "empty phrase");
    if (!phrases) return std::unexpected(std::move(phrases.error()));
    for (std::string& phrase : *phrases)
        rule.phrases.push_back(text::toLower(phrase));
    if (rule.phrases.empty() && !last) {
        return std::unexpected(faultIn(where, "no phrases: only the last rule may have none"));
    }
    auto tool = stringMember(o, "tool", where);
    if (!tool) return std::unexpected(std::move(tool.error()));
    rule.tool = std::move(*tool);
    auto args = objectMember(o, "args", where);
    if (!args) return std::unexpected(std::move(args.error()));
    rule.args = std::move(*args);
    auto needsEntity = boolMember(o, "needs_entity", where);
    if (!needsEntity) return std::unexpected(std::move(needsEntity.error()));
    rule.needsEntity = *needsEntity;
    auto help = boolMember(o, "help", where);
    if (!help) return std::unexpected(std::move(help.error()));
    rule.help = *help;
    if (rule.help) {
        if (!rule.tool.empty() || o.find("args") != nullptr || rule.needsEntity) {
            return std::unexpected(faultIn(where, "help takes no tool, args or needs_entity"));
        }
        return rule;
    }
    if (rule.tool.empty()) return std::unexpected(faultIn(where, "no tool"));
    if (auto ok = checkTemplate(json::value(rule.args), where); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (rule.needsEntity && !haveEntities) {
        return std::unexpected(faultIn(where, "needs an entity, and no entity list is given"));
    }
    return rule;
}

// The phrases of rule j that some earlier phrase holds, each with the first
// such phrase; empty when one of rule j's phrases is its own.
std::string shadowing(const routeTable& routes, std::size_t j) {
    std::string out;
    for (const std::string& phrase : routes.rules[j].phrases) {
        bool found = false;
        for (std::size_t i = 0; i < j && !found; ++i) {
            for (const std::string& earlier : routes.rules[i].phrases) {
                if (phrase.find(earlier) == std::string::npos) continue;
                if (!out.empty()) out += ", ";
                out += quoted(phrase) + " holds " + quoted(earlier) + " of rule " +
                       std::to_string(i + 1);
                found = true;
                break;
            }
        }
        if (!found) return {};
    }
    return out;
}

}  // namespace

base::result<routeTable> readRoutes(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(fault("not JSON: " + parsed.error().message()));
    if (!parsed->isObject()) return std::unexpected(fault("want an object"));
    const json::object& top = parsed->asObject();
    if (auto ok = onlyMembers(top, {"entities", "rules"}, ""); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    routeTable routes;
    if (const json::value* entities = top.find("entities"); entities != nullptr) {
        if (!entities->isArray()) return std::unexpected(fault("entities: want an array"));
        for (const json::value& v : entities->asArray()) {
            auto list =
                readEntityList(v, "entity list " + std::to_string(routes.entities.size() + 1));
            if (!list) return std::unexpected(std::move(list.error()));
            routes.entities.push_back(std::move(*list));
        }
    }
    const json::value* rules = top.find("rules");
    if (rules == nullptr) return std::unexpected(fault("no rules"));
    if (!rules->isArray()) return std::unexpected(fault("rules: want an array"));
    const json::array& given = rules->asArray();
    if (given.empty()) return std::unexpected(fault("no rules"));
    for (std::size_t i = 0; i < given.size(); ++i) {
        auto rule = readRule(given[i], "rule " + std::to_string(i + 1), i + 1 == given.size(),
                             !routes.entities.empty());
        if (!rule) return std::unexpected(std::move(rule.error()));
        routes.rules.push_back(std::move(*rule));
    }
    return routes;
}

const routeTable& builtInRoutes() {
    static const routeTable table = [] {
        auto read = readRoutes(builtInRoutesText);
        if (!read) {
            // The compiled-in file is checked by the tests; this is a build fault.
            std::fprintf(stderr, "tavrin: built-in routes: %s\n", read.error().message().c_str());
            std::abort();
        }
        return std::move(*read);
    }();
    return table;
}

std::vector<std::string> unreachableRules(const routeTable& routes) {
    std::vector<std::string> out;
    for (std::size_t j = 1; j < routes.rules.size(); ++j) {
        if (routes.rules[j].phrases.empty()) continue;
        std::string why = shadowing(routes, j);
        if (!why.empty()) {
            out.push_back("rule " + std::to_string(j + 1) + " is never chosen: " + why);
        }
    }
    return out;
}

base::result<std::vector<std::string>> namesAt(const json::value& result, std::string_view path) {
    auto steps = parsePath(path);
    if (!steps) return std::unexpected(std::move(steps.error()));
    const auto bad = [path](std::string why) {
        return std::unexpected(fault("path " + quoted(path) + ": " + std::move(why)));
    };
    // A JSON document the tool answered is held as its text: read it back.
    json::value whole;
    const json::value* root = &result;
    if (result.isWritten()) {
        auto parsed = json::parse(result.asWritten().text);
        if (!parsed) return bad(parsed.error().message());
        whole = std::move(*parsed);
        root = &whole;
    }
    std::vector<const json::value*> at{root};
    for (const pathStep& step : *steps) {
        std::vector<const json::value*> next;
        for (const json::value* v : at) {
            const json::value* member = v;
            if (!step.member.empty()) {
                member = v->isObject() ? v->asObject().find(step.member) : nullptr;
                if (member == nullptr) return bad("no member " + quoted(step.member));
            }
            next.push_back(member);
        }
        for (std::size_t n = 0; n < step.each; ++n) {
            std::vector<const json::value*> elements;
            for (const json::value* v : next) {
                if (!v->isArray()) {
                    return bad(step.member.empty() ? "not an array"
                                                   : quoted(step.member) + " is not an array");
                }
                for (const json::value& e : v->asArray())
                    elements.push_back(&e);
            }
            next = std::move(elements);
        }
        at = std::move(next);
    }
    std::vector<std::string> names;
    for (const json::value* v : at) {
        if (!v->isString()) return bad("want strings, found " + json::write(*v));
        if (!v->asString().empty()) names.push_back(v->asString());
    }
    return names;
}

std::vector<entityName> entityNames(std::vector<std::string> written) {
    std::vector<entityName> out;
    out.reserve(written.size());
    for (std::string& name : written) {
        std::string matched = text::toLower(name);
        out.push_back({std::move(name), std::move(matched)});
    }
    return out;
}

}  // namespace tavrin::query
