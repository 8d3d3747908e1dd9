/*
 * Checks where a command's answer may go, and shortens client text for printed lines; each refusal
 * quotes the topic through ShownText, cut on a character boundary.
 */
#include "kelhost/mqtt/mqtt_requests.h"

#include "kelhost/mqtt/mqtt_messages.h"

namespace kelhost {

std::string ResponseTopicRefusal(const std::string &responseTopic, const std::string &replyPrefix) {
    if (responseTopic.size() > kLongestResponseTopic)
        return "its response topic is longer than " + std::to_string(kLongestResponseTopic) + " bytes";
    const std::string under = replyPrefix + "/";
    // The topic must be longer than the prefix and its slash: with prefix "r", "r/" is refused and
    // "r/x" is taken.
    if (responseTopic.size() <= under.size() || responseTopic.compare(0, under.size(), under) != 0)
        return "its response topic " + ShownText(responseTopic) + " is not under " + under;
    // The three-byte set also holds NUL, so an embedded zero byte is refused.
    if (responseTopic.find_first_of(std::string("+#\0", 3)) != std::string::npos)
        return "its response topic " + ShownText(responseTopic) + " holds a wildcard";
    return "";
}

std::string ShownText(const std::string &text, std::size_t most) {
    if (text.size() <= most)
        return JsonString(text);
    // Cut before a UTF-8 continuation byte, never inside a character.
    std::size_t cut = most;
    // Backing off continuation bytes stops on the lead byte, which the cut leaves out.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return JsonString(text.substr(0, cut)) + "...";
}

} // namespace kelhost
