// Query-request decoding over any body: it fails exactly when the body's
// first value is no JSON, not an object or null, or has a member of the
// wrong type, with the reader's message for a body that does not read; the
// arguments it keeps read back from their written text to the same text (a
// whole double such as 0e999 is written 0 and reads back as an integer).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "query/request.hpp"
#include "tests/reference/json_raw_tree.hpp"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto req = query::decodeQueryRequest(body);
    auto top = json::decodeFirstRaw(body);
    if (!top) {
        FUZZ_CHECK(!req && req.error().message() == top.error().message());
        return 0;
    }
    if (top->type != json::kind::object && top->type != json::kind::null) {
        FUZZ_CHECK(!req);
        return 0;
    }
    if (!req) {
        FUZZ_CHECK(top->type == json::kind::object && !req.error().message().empty());
        return 0;
    }
    if (top->type == json::kind::null) {
        FUZZ_CHECK(req->query.empty() && req->tool.empty() && !req->args);
    }
    if (req->args) {
        const json::value args(*req->args);
        const std::string written = json::write(args);
        auto back = json::parse(written);
        FUZZ_CHECK(back && back->isObject() && json::write(*back) == written);
    }
    return 0;
}
