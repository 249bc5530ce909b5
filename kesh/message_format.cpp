/*
 * Builds the text in two layers: message fields are escaped for XML and joined in the order given,
 * then the whole block becomes one JSON string.
 */
#include "message_format.h"

#include <nlohmann/json.hpp>

namespace kesh {

std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // A single pass never rescans its own output, so "a<b" becomes "a&lt;b", not "a&amp;lt;b".
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string hook_output(std::string_view event_name, const std::vector<Message>& messages) {
    std::string context = "<kesh_messages>\n";
    for (const Message& message : messages) {
        context += "<message from=\"" + xml_escape(message.from) + "\">" + xml_escape(message.body) + "</message>\n";
    }
    context += "</kesh_messages>";

    nlohmann::ordered_json output;
    output["hookSpecificOutput"]["hookEventName"] = event_name.empty() ? "UserPromptSubmit" : event_name;
    output["hookSpecificOutput"]["additionalContext"] = context;
    // Indent -1 keeps the JSON on one line, with the context's line feeds escaped; without
    // `replace`, invalid UTF-8 would make dump throw.
    return output.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kesh
