// What serve takes from a command message before it runs anything: the payload's size, and
// where an answer may go. The command itself comes only from the topic's name.
#pragma once

#include <cstddef>
#include <string>

namespace kelhost {

// Commands carry nothing serve needs in their payload: a larger one is refused unread.
constexpr std::size_t kLongestCommandPayload = 1024;
// A response topic and correlation data are copied into the answer: bounded like the payload.
constexpr std::size_t kLongestResponseTopic = 1024;
constexpr std::size_t kLongestCorrelation = 1024;

// "" when an answer may go to `responseTopic`: a topic under `replyPrefix`/, no wildcard, not
// too long. Else why not, for the operator's line.
std::string ResponseTopicRefusal(const std::string &responseTopic, const std::string &replyPrefix);

// At most `most` bytes of a client's text, as a JSON string, for a printed line.
std::string ShownText(const std::string &text, std::size_t most = 120);

} // namespace kelhost
