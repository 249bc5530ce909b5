// The hook output that hands messages to an agent: one JSON object on one
// line, whose additionalContext wraps the messages in <kesh_messages>:
//
//   {"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":
//    "<kesh_messages>\n<message from=\"friend\">Hello</message>\n</kesh_messages>"}}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "spool.h"

namespace kesh {

// Replaces & < > " ' with their XML entities, so that the text can stand in
// an element or an attribute value and never end either.
std::string xml_escape(std::string_view text);

// The whole output for `messages`, ending in a line feed. An empty
// `event_name` means "UserPromptSubmit". Bytes that are not UTF-8 become U+FFFD.
std::string hook_output(std::string_view event_name, const std::vector<Message>& messages);

}  // namespace kesh
