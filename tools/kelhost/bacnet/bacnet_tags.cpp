/*
 * Reader keeps a position in a borrowed buffer. PeekTag and ReadTag decode a tag header through
 * ReadTagAt, which also checks that the tag's length fits in what is left. Every typed read goes
 * through Primitive, which moves the position only when both the tag and its value are right, so
 * callers can test one choice and then try another. Writer appends to its byte vector. TagHeader
 * picks the compact or the extended form of the tag number and length, and numbers go big-endian
 * in the fewest octets.
 */
#include "kelhost/bacnet/bacnet_tags.h"

#include <algorithm>
#include <cstring>

namespace kelhost::bacnet {

// Big-endian, 1 to 4 octets. A length of 0 or more than 4 is refused, and {0x01, 0x2C} gives 300.
bool UnsignedOf(const uint8_t *bytes, uint32_t length, uint32_t &value) {
    if (length < 1 || length > 4)
        return false;
    uint32_t result = 0;
    for (uint32_t i = 0; i < length; ++i)
        result = (result << 8) | bytes[i];
    value = result;
    return true;
}

bool Reader::Byte(uint8_t &value) {
    if (left() < 1)
        return false;
    value = data_[at_++];
    return true;
}

bool Reader::Unsigned16(uint16_t &value) {
    if (left() < 2)
        return false;
    value = static_cast<uint16_t>((data_[at_] << 8) | data_[at_ + 1]);
    at_ += 2;
    return true;
}

bool Reader::Bytes(std::size_t count, const uint8_t *&bytes) {
    if (left() < count)
        return false;
    bytes = data_ + at_;
    at_ += count;
    return true;
}

// Decodes into a local Tag and moves the caller's `at` rather than the reader, so PeekTag leaves
// the position unchanged. `tag` is written only when the whole header is valid. The first octet
// holds the tag number in its high nibble, the context bit 0x08, and a length/value/type field in
// its low three bits.
bool Reader::ReadTagAt(std::size_t &at, Tag &tag) const {
    if (at >= size_)
        return false;
    const uint8_t first = data_[at++];
    Tag read;
    read.number = static_cast<uint8_t>(first >> 4);
    read.context = (first & 0x08) != 0;
    const uint8_t lvt = first & 0x07;
    if (read.number == 15) { // the number in the next octet
        if (at >= size_)
            return false;
        read.number = data_[at++];
        if (read.number == 255)
            return false; // reserved
    }
    // A field of 6 marks an opening tag and 7 a closing tag. Neither has a length or content.
    if (lvt == 6 || lvt == 7) {
        if (!read.context)
            return false; // only a context tag opens or closes
        read.opening = lvt == 6;
        read.closing = lvt == 7;
        tag = read;
        return true;
    }
    // For an application Boolean the field is the value itself, 0 or 1, and no content follows. A
    // context Boolean instead has one content octet.
    if (!read.context && read.number == static_cast<uint8_t>(AppTag::Boolean)) {
        if (lvt > 1)
            return false;
        read.length = lvt; // the value itself
        tag = read;
        return true;
    }
    if (lvt < 5) {
        read.length = lvt;
    } else { // an extended length
        if (at >= size_)
            return false;
        const uint8_t extended = data_[at++];
        // Field 5 means the next octet is the length. For example, 200 gives length 200, 254 0x01
        // 0x2C gives 300, and 255 is followed by four octets.
        if (extended < 254) {
            read.length = extended;
        } else {
            const uint32_t octets = extended == 254 ? 2 : 4;
            if (size_ - at < octets)
                return false;
            UnsignedOf(data_ + at, octets, read.length);
            at += octets;
        }
    }
    // Because of this check, ValueBytes, and the Bytes call in Primitive for any tag that passes
    // it, never run past the buffer.
    if (read.length > size_ - at)
        return false; // the value would run past the buffer
    tag = read;
    return true;
}

bool Reader::PeekTag(Tag &tag) const {
    std::size_t at = at_;
    return ReadTagAt(at, tag);
}

bool Reader::ReadTag(Tag &tag) {
    std::size_t at = at_;
    if (!ReadTagAt(at, tag))
        return false;
    at_ = at;
    return true;
}

// The tag must be the one ReadTag just read, and must not be an application Boolean, whose length
// is its value rather than a count of octets.
bool Reader::ValueBytes(const Tag &tag, const uint8_t *&bytes) {
    // ReadTagAt checked the length against what is left.
    bytes = data_ + at_;
    at_ += tag.length;
    return true;
}

namespace {

// Reads a primitive tag that must be `number` of the class asked, then its bytes; the position
// moves only when both are right.
template <typename Use>
bool Primitive(Reader &reader, uint8_t number, bool context, Use use) {
    Tag tag;
    // Class, number and kind are checked on a peek, before anything moves.
    if (!reader.PeekTag(tag) || tag.context != context || tag.number != number || tag.opening || tag.closing)
        return false;
    Reader copy = reader;
    Tag read;
    copy.ReadTag(read);
    const uint8_t *bytes = nullptr;
    // An application Boolean has no content, whatever its length field holds.
    if (!copy.Bytes(context || number != static_cast<uint8_t>(AppTag::Boolean) ? read.length : 0, bytes))
        return false;
    if (!use(read, bytes))
        return false;
    // This is the one place the reader moves. Any earlier failure leaves it untouched, and
    // RejectFor relies on that.
    reader = copy;
    return true;
}

bool ObjectIdOf(const Tag &tag, const uint8_t *bytes, ObjectId &value) {
    uint32_t packed = 0;
    if (tag.length != 4 || !UnsignedOf(bytes, 4, packed))
        return false;
    // The upper 10 bits are the type and the lower 22 the instance, so 0x02000005 gives type 8,
    // instance 5.
    value.type = static_cast<uint16_t>(packed >> 22);
    value.instance = packed & kMostInstance;
    return true;
}

} // namespace

bool Reader::AppUnsigned(uint32_t &value) {
    return Primitive(*this, static_cast<uint8_t>(AppTag::Unsigned), false,
                     [&](const Tag &tag, const uint8_t *bytes) { return UnsignedOf(bytes, tag.length, value); });
}

bool Reader::AppEnumerated(uint32_t &value) {
    return Primitive(*this, static_cast<uint8_t>(AppTag::Enumerated), false,
                     [&](const Tag &tag, const uint8_t *bytes) { return UnsignedOf(bytes, tag.length, value); });
}

bool Reader::AppBoolean(bool &value) {
    return Primitive(*this, static_cast<uint8_t>(AppTag::Boolean), false, [&](const Tag &tag, const uint8_t *) {
        // The header's length field already holds the value, 0 or 1.
        value = tag.length == 1;
        return true;
    });
}

bool Reader::AppObjectId(ObjectId &value) {
    return Primitive(*this, static_cast<uint8_t>(AppTag::ObjectId), false,
                     [&](const Tag &tag, const uint8_t *bytes) { return ObjectIdOf(tag, bytes, value); });
}

bool Reader::AppCharacterString(std::string &value) {
    return Primitive(*this, static_cast<uint8_t>(AppTag::CharacterString), false,
                     [&](const Tag &tag, const uint8_t *bytes) {
                         // The character set first: only UTF-8 (0) is taken.
                         if (tag.length < 1 || bytes[0] != 0)
                             return false;
                         // The octets after the character-set octet are taken as they are, so {0,
                         // 'a', 'b', 'c'} gives "abc". A length of 1 gives an empty string.
                         value.assign(reinterpret_cast<const char *>(bytes + 1), tag.length - 1);
                         return true;
                     });
}

bool Reader::ContextCharacterString(uint8_t number, std::string &value) {
    return Primitive(*this, number, true,
                     [&](const Tag &tag, const uint8_t *bytes) {
                         // The character set first: only UTF-8 (0) is taken.
                         if (tag.length < 1 || bytes[0] != 0)
                             return false;
                         value.assign(reinterpret_cast<const char *>(bytes + 1), tag.length - 1);
                         return true;
                     });
}

bool Reader::AppOctetString(std::vector<uint8_t> &value, std::size_t most) {
    return Primitive(*this, static_cast<uint8_t>(AppTag::OctetString), false,
                     [&](const Tag &tag, const uint8_t *bytes) {
                         // A string longer than `most` is refused and `value` is left as it was.
                         // ReadDestination passes 6 for a MAC.
                         if (tag.length > most)
                             return false;
                         value.assign(bytes, bytes + tag.length);
                         return true;
                     });
}

bool Reader::AppBitString(std::vector<bool> &value, std::size_t most) {
    return Primitive(*this, static_cast<uint8_t>(AppTag::BitString), false,
                     [&](const Tag &tag, const uint8_t *bytes) {
                         // The count of unused bits first: at most 7, and none without octets.
                         if (tag.length < 1 || bytes[0] > 7 || (tag.length == 1 && bytes[0] != 0))
                             return false;
                         // The bit count is the content octets times 8, minus the unused bits. For
                         // example, length 2 with 1 unused gives 7 bits, read from each octet's
                         // high bit down.
                         const std::size_t count = (tag.length - 1) * 8 - bytes[0];
                         if (count > most)
                             return false;
                         value.assign(count, false);
                         for (std::size_t bit = 0; bit < count; ++bit)
                             value[bit] = (bytes[1 + bit / 8] & (0x80 >> (bit % 8))) != 0;
                         return true;
                     });
}

bool Reader::AppFourOctets(AppTag type, std::array<uint8_t, 4> &value) {
    return Primitive(*this, static_cast<uint8_t>(type), false, [&](const Tag &tag, const uint8_t *bytes) {
        if (tag.length != 4)
            return false;
        std::copy(bytes, bytes + 4, value.begin());
        return true;
    });
}

bool Reader::ContextUnsigned(uint8_t number, uint32_t &value) {
    return Primitive(*this, number, true,
                     [&](const Tag &tag, const uint8_t *bytes) { return UnsignedOf(bytes, tag.length, value); });
}

// An enumerated value has the same content as an unsigned, so only the tag matters.
bool Reader::ContextEnumerated(uint8_t number, uint32_t &value) { return ContextUnsigned(number, value); }

bool Reader::ContextObjectId(uint8_t number, ObjectId &value) {
    return Primitive(*this, number, true,
                     [&](const Tag &tag, const uint8_t *bytes) { return ObjectIdOf(tag, bytes, value); });
}

bool Reader::ContextBoolean(uint8_t number, bool &value) {
    return Primitive(*this, number, true, [&](const Tag &tag, const uint8_t *bytes) {
        // A context Boolean carries one octet that must be 0 or 1. Any other length or value is
        // refused.
        if (tag.length != 1 || bytes[0] > 1)
            return false;
        value = bytes[0] == 1;
        return true;
    });
}

// Opening and Closing consume a tag only when it matches, so ReadPropertyMultiple and
// WriteProperty can use Closing as a loop test.
bool Reader::Opening(uint8_t number) {
    Tag tag;
    if (!PeekTag(tag) || !tag.opening || tag.number != number)
        return false;
    return ReadTag(tag);
}

bool Reader::Closing(uint8_t number) {
    Tag tag;
    if (!PeekTag(tag) || !tag.closing || tag.number != number)
        return false;
    return ReadTag(tag);
}

bool Reader::NextIsContext(uint8_t number) const {
    Tag tag;
    return PeekTag(tag) && tag.context && tag.number == number;
}

// Works on a copy and skips one primitive, or one opening tag through its matching closing tag. It
// commits only when the whole value was read. A stray closing tag first sends depth below 0,
// nesting deeper than kDeepest fails, and application Booleans have no content to skip.
bool Reader::SkipValue() {
    Reader copy = *this;
    int depth = 0;
    do {
        Tag tag;
        if (!copy.ReadTag(tag))
            return false;
        if (tag.opening) {
            if (++depth > kDeepest)
                return false;
        } else if (tag.closing) {
            if (--depth < 0)
                return false;
        } else if (tag.context || tag.number != static_cast<uint8_t>(AppTag::Boolean)) {
            const uint8_t *bytes = nullptr;
            if (!copy.ValueBytes(tag, bytes))
                return false;
        }
    } while (depth > 0);
    *this = copy;
    return true;
}

void Writer::Unsigned16(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
    bytes_.push_back(static_cast<uint8_t>(value));
}

void Writer::TagHeader(uint8_t number, bool context, uint32_t length) {
    // Numbers of 15 and above put 0xF0 in the first octet and the number in the next one. Lengths
    // of 5 and above put 5 in the field.
    const uint8_t numberBits = number < 15 ? static_cast<uint8_t>(number << 4) : 0xF0;
    const uint8_t lvt = length < 5 ? static_cast<uint8_t>(length) : 5;
    bytes_.push_back(static_cast<uint8_t>(numberBits | (context ? 0x08 : 0) | lvt));
    if (number >= 15)
        bytes_.push_back(number);
    if (length < 5)
        return;
    // For example, length 10 adds one octet, 300 adds 254 then 0x01 0x2C, and 70000 adds 255 then
    // four octets.
    if (length < 254) {
        bytes_.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFFFF) {
        bytes_.push_back(254);
        Unsigned16(static_cast<uint16_t>(length));
    } else {
        bytes_.push_back(255);
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes_.push_back(static_cast<uint8_t>(length >> shift));
    }
}

void Writer::UnsignedBytes(uint32_t value, uint8_t number, bool context) {
    // Uses the fewest octets that hold the value, so 0 still takes one octet and 256 takes two:
    // 0x01 0x00.
    const uint32_t length = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFF ? 3 : 4;
    TagHeader(number, context, length);
    for (int shift = static_cast<int>(length - 1) * 8; shift >= 0; shift -= 8)
        bytes_.push_back(static_cast<uint8_t>(value >> shift));
}

void Writer::AppNull() { TagHeader(static_cast<uint8_t>(AppTag::Null), false, 0); }

void Writer::AppBoolean(bool value) { TagHeader(static_cast<uint8_t>(AppTag::Boolean), false, value ? 1 : 0); }

void Writer::AppUnsigned(uint32_t value) { UnsignedBytes(value, static_cast<uint8_t>(AppTag::Unsigned), false); }

void Writer::AppSigned(int32_t value) {
    // The fewest two's-complement octets that hold the value, so -129 takes two octets: 0xFF 0x7F.
    const uint32_t length = value >= -128 && value <= 127           ? 1
                            : value >= -32768 && value <= 32767     ? 2
                            : value >= -8388608 && value <= 8388607 ? 3
                                                                    : 4;
    TagHeader(static_cast<uint8_t>(AppTag::Signed), false, length);
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int shift = static_cast<int>(length - 1) * 8; shift >= 0; shift -= 8)
        bytes_.push_back(static_cast<uint8_t>(bits >> shift));
}

void Writer::AppReal(float value) {
    uint32_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    // memcpy copies the float's bit pattern, which is then written big-endian.
    std::memcpy(&bits, &value, sizeof bits);
    TagHeader(static_cast<uint8_t>(AppTag::Real), false, 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes_.push_back(static_cast<uint8_t>(bits >> shift));
}

void Writer::AppEnumerated(uint32_t value) { UnsignedBytes(value, static_cast<uint8_t>(AppTag::Enumerated), false); }

void Writer::AppObjectId(ObjectId value) {
    TagHeader(static_cast<uint8_t>(AppTag::ObjectId), false, 4);
    // The type is masked to 10 bits and the instance to 22, so values that are too large cannot
    // spill into each other's field.
    const uint32_t packed = (static_cast<uint32_t>(value.type & 0x3FF) << 22) | (value.instance & kMostInstance);
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes_.push_back(static_cast<uint8_t>(packed >> shift));
}

void Writer::AppCharacterString(const std::string &utf8) {
    // The length counts the character-set octet, so "abc" has length 4.
    TagHeader(static_cast<uint8_t>(AppTag::CharacterString), false, static_cast<uint32_t>(utf8.size() + 1));
    bytes_.push_back(0); // UTF-8
    bytes_.insert(bytes_.end(), utf8.begin(), utf8.end());
}

void Writer::AppBitString(const std::vector<bool> &bits) {
    BitString(static_cast<uint8_t>(AppTag::BitString), false, bits);
}

void Writer::ContextBitString(uint8_t number, const std::vector<bool> &bits) { BitString(number, true, bits); }

void Writer::BitString(uint8_t number, bool context, const std::vector<bool> &bits) {
    const std::size_t octets = (bits.size() + 7) / 8;
    TagHeader(number, context, static_cast<uint32_t>(octets + 1));
    // For example, 7 bits take one octet with 1 unused. An empty list writes only the count octet,
    // 0, which AppBitString reads back as empty.
    bytes_.push_back(static_cast<uint8_t>(octets * 8 - bits.size())); // unused bits of the last octet
    for (std::size_t octet = 0; octet < octets; ++octet) {
        uint8_t value = 0;
        for (std::size_t bit = 0; bit < 8; ++bit)
            if (octet * 8 + bit < bits.size() && bits[octet * 8 + bit])
                value = static_cast<uint8_t>(value | (0x80 >> bit));
        bytes_.push_back(value);
    }
}

void Writer::AppOctetString(const uint8_t *data, std::size_t size) {
    TagHeader(static_cast<uint8_t>(AppTag::OctetString), false, static_cast<uint32_t>(size));
    bytes_.insert(bytes_.end(), data, data + size);
}

void Writer::AppDate(int year, int month, int day, int weekday) {
    TagHeader(static_cast<uint8_t>(AppTag::Date), false, 4);
    // The year is written as its offset from 1900 in one octet. Month, day and weekday are written
    // as given.
    bytes_.push_back(static_cast<uint8_t>(year - 1900));
    bytes_.push_back(static_cast<uint8_t>(month));
    bytes_.push_back(static_cast<uint8_t>(day));
    bytes_.push_back(static_cast<uint8_t>(weekday));
}

void Writer::AppTime(int hour, int minute, int second, int hundredths) {
    TagHeader(static_cast<uint8_t>(AppTag::Time), false, 4);
    bytes_.push_back(static_cast<uint8_t>(hour));
    bytes_.push_back(static_cast<uint8_t>(minute));
    bytes_.push_back(static_cast<uint8_t>(second));
    bytes_.push_back(static_cast<uint8_t>(hundredths));
}

void Writer::ContextUnsigned(uint8_t number, uint32_t value) { UnsignedBytes(value, number, true); }

void Writer::ContextEnumerated(uint8_t number, uint32_t value) { UnsignedBytes(value, number, true); }

void Writer::ContextObjectId(uint8_t number, ObjectId value) {
    TagHeader(number, true, 4);
    const uint32_t packed = (static_cast<uint32_t>(value.type & 0x3FF) << 22) | (value.instance & kMostInstance);
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes_.push_back(static_cast<uint8_t>(packed >> shift));
}

void Writer::ContextBoolean(uint8_t number, bool value) {
    TagHeader(number, true, 1);
    bytes_.push_back(value ? 1 : 0);
}

void Writer::ContextCharacterString(uint8_t number, const std::string &utf8) {
    TagHeader(number, true, static_cast<uint32_t>(utf8.size() + 1));
    bytes_.push_back(0);
    bytes_.insert(bytes_.end(), utf8.begin(), utf8.end());
}

void Writer::Opening(uint8_t number) {
    // Low nibble 0x0E is the context bit with field 6, opening. Closing uses 0x0F, field 7.
    bytes_.push_back(static_cast<uint8_t>((number < 15 ? number << 4 : 0xF0) | 0x0E));
    if (number >= 15)
        bytes_.push_back(number);
}

void Writer::Closing(uint8_t number) {
    bytes_.push_back(static_cast<uint8_t>((number < 15 ? number << 4 : 0xF0) | 0x0F));
    if (number >= 15)
        bytes_.push_back(number);
}

} // namespace kelhost::bacnet
