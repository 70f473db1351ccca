#include "rest/openapi.hpp"

#include <utility>

#include "json/read.hpp"
#include "json/write.hpp"

namespace tavrin::rest {

namespace {

const json::value* member(const json::object& o, std::string_view name) {
    return o.find(name);
}

std::string stringMember(const json::object& o, std::string_view name) {
    const json::value* v = o.find(name);
    return v != nullptr && v->isString() ? v->asString() : std::string();
}

json::object typed(std::string_view type, std::string_view description) {
    return json::object{{"type", std::string(type)}, {"description", std::string(description)}};
}

json::object textAnswer(std::string_view description) {
    return json::object{
        {"description", std::string(description)},
        {"content",
         json::object{{"text/plain", json::object{{"schema", json::object{{"type", "string"}}}}}}}};
}

// The envelope of /query, a call's answer; result described by the tool's
// outputSchema when it has one, and the REST face's two members when rich.
json::object envelopeSchema(const json::value* outputSchema, bool rich) {
    json::object result;
    if (outputSchema != nullptr) {
        result = outputSchema->isObject() ? outputSchema->asObject() : json::object{};
    }
    if (outputSchema == nullptr || !outputSchema->isObject()) {
        result.set("description",
                   "The result, normalised: the first text item that is one JSON document, as "
                   "that document; otherwise one text as a string, several as an array of "
                   "strings, none as null");
    }
    json::object properties{
        {"agent_slug", typed("string", "The gateway's name for itself")},
        {"elapsed_ms", typed("integer", "How long the call took, in milliseconds")},
        {"error", typed("string", "Why the call failed; present only then")},
        {"is_error", typed("boolean", "The tool flagged its result as its own failure")},
        {"mcp_url", typed("string", "The MCP server, as the gateway shows it")},
        {"result", std::move(result)},
    };
    if (rich) {
        properties.set(
            "content",
            json::object{{"type", "array"},
                         {"items", json::object{{"type", "object"}}},
                         {"description",
                          "The result's content items that are not text (images, audio, "
                          "resources, resource links) as the server sent them, in order; "
                          "absent when there are none"}});
        properties.set("structured",
                       json::object{{"description",
                                     "The result's structuredContent; absent when it has none"}});
    }
    return json::object{{"type", "object"},
                        {"properties", std::move(properties)},
                        {"required", json::array{"agent_slug", "elapsed_ms"}}};
}

json::object jsonContent(json::value schema) {
    return json::object{{"application/json", json::object{{"schema", std::move(schema)}}}};
}

json::object queryOperation() {
    json::object request{
        {"type", "object"},
        {"properties",
         json::object{
             {"query", typed("string", "A plain-language question, routed to one tool")},
             {"tool", typed("string", "A tool to call directly, by its MCP name")},
             {"args", typed("object", "The direct call's arguments")},
         }}};
    return json::object{
        {"operationId", "query"},
        {"summary", "Ask a question or call a tool"},
        {"requestBody", json::object{{"required", true}, {"content", jsonContent(request)}}},
        {"responses",
         json::object{
             {"200", json::object{{"description", "The call's envelope"},
                                  {"content", jsonContent(envelopeSchema(nullptr, false))}}},
             {"400", textAnswer("The body is not a query request")},
         }}};
}

json::object toolOperation(const describedTool& tool) {
    const json::object& d = *tool.definition;
    const std::string name = stringMember(d, "name");
    std::string summary = stringMember(d, "title");
    const json::value* annotations = member(d, "annotations");
    if (summary.empty() && annotations != nullptr && annotations->isObject())
        summary = stringMember(annotations->asObject(), "title");
    if (summary.empty()) summary = name;
    const json::value* input = member(d, "inputSchema");
    json::object operation{
        {"operationId", tool.operationID},
        {"summary", std::move(summary)},
        {"x-mcp-tool", name},
        {"requestBody",
         json::object{{"required", false},
                      {"content", jsonContent(input != nullptr ? *input
                                                               : json::value(json::object{
                                                                     {"type", "object"}}))}}},
        {"responses",
         json::object{
             {"200", json::object{{"description", "The call's envelope"},
                                  {"content",
                                   jsonContent(envelopeSchema(member(d, "outputSchema"), true))}}},
             {"400", textAnswer("The body is not a JSON object")},
             {"404", textAnswer("No such tool")},
             {"422", textAnswer("The arguments break the input schema: the first violations, "
                                "each with its path and rule")},
         }}};
    if (const std::string description = stringMember(d, "description"); !description.empty())
        operation.set("description", description);
    if (annotations != nullptr && annotations->isObject())
        operation.set("x-mcp-annotations", *annotations);
    return operation;
}

json::object info(std::string_view handshakeResult) {
    std::string title = "MCP server";
    std::string version = "unknown";
    std::string instructions;
    if (auto result = json::parse(handshakeResult); result && result->isObject()) {
        const json::object& r = result->asObject();
        if (const json::value* server = r.find("serverInfo"); server && server->isObject()) {
            if (std::string n = stringMember(server->asObject(), "name"); !n.empty())
                title = std::move(n);
            if (std::string v = stringMember(server->asObject(), "version"); !v.empty())
                version = std::move(v);
        }
        instructions = stringMember(r, "instructions");
    }
    json::object out{{"title", std::move(title)}, {"version", std::move(version)}};
    if (!instructions.empty()) out.set("description", std::move(instructions));
    return out;
}

}  // namespace

std::string openAPIDocument(const std::vector<describedTool>& tools,
                            std::string_view handshakeResult, bool bearer) {
    json::object paths{{"/query", json::object{{"post", queryOperation()}}}};
    for (const describedTool& tool : tools)
        paths.set("/tools/" + tool.segment, json::object{{"post", toolOperation(tool)}});
    json::object document{
        {"openapi", "3.1.0"},
        {"info", info(handshakeResult)},
        {"servers", json::array{json::object{{"url", "/"}}}},
        {"paths", std::move(paths)},
    };
    if (bearer) {
        document.set(
            "components",
            json::object{
                {"securitySchemes",
                 json::object{{"bearer", json::object{{"type", "http"}, {"scheme", "bearer"}}}}}});
        document.set("security", json::array{json::object{{"bearer", json::array{}}}});
    }
    std::string out = json::write(json::value(std::move(document)));
    out += '\n';
    return out;
}

}  // namespace tavrin::rest
