// BACnet's tagged encoding (ASHRAE 135 clause 20.2): application and context tags, opening and
// closing tags, and the primitive values inside them. The reader trusts nothing it is given:
// every tag and length is checked against what is left before a byte is read, and a value that
// does not fit its type is refused, so a hostile datagram ends in `false`, never an overread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelhost::bacnet {

// The application tags' numbers.
enum class AppTag : uint8_t {
    Null = 0,
    Boolean = 1,
    Unsigned = 2,
    Signed = 3,
    Real = 4,
    Double = 5,
    OctetString = 6,
    CharacterString = 7,
    BitString = 8,
    Enumerated = 9,
    Date = 10,
    Time = 11,
    ObjectId = 12,
};

// An object's type and instance, as the 32-bit object identifier packs them (10 bits and 22).
struct ObjectId {
    uint16_t type = 0;
    uint32_t instance = 0;
    bool operator==(const ObjectId &) const = default;
};
constexpr uint32_t kMostInstance = (1u << 22) - 1; // 4194303: "no instance" (the wildcard)

// One tag's header. For an application tag `number` is its AppTag; for a context tag the
// context's number. `length` is the value's length in bytes (a boolean application tag holds its
// value there instead, and opening and closing tags have none).
struct Tag {
    uint8_t number = 0;
    bool context = false;
    bool opening = false;
    bool closing = false;
    uint32_t length = 0;
};

// Reads one encoded buffer front to back. Each call either reads what it names and moves on, or
// returns false and leaves the position where it was.
class Reader {
  public:
    Reader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::size_t left() const { return size_ - at_; }
    std::size_t position() const { return at_; }
    bool atEnd() const { return at_ == size_; }

    bool Byte(uint8_t &value);
    bool Unsigned16(uint16_t &value); // big-endian, as the network headers carry it
    bool Bytes(std::size_t count, const uint8_t *&bytes);

    // The next tag's header, without moving (false when none can be read whole).
    bool PeekTag(Tag &tag) const;
    bool ReadTag(Tag &tag);

    // An application-tagged value of the named type.
    bool AppUnsigned(uint32_t &value);
    bool AppEnumerated(uint32_t &value);
    bool AppBoolean(bool &value);
    bool AppObjectId(ObjectId &value);
    bool AppCharacterString(std::string &value);
    // An octet string of at most `most` octets; a bit string of at most `most` bits.
    bool AppOctetString(std::vector<uint8_t> &value, std::size_t most);
    bool AppBitString(std::vector<bool> &value, std::size_t most);
    // A Date or Time: its four octets as they are (255: unspecified).
    bool AppFourOctets(AppTag type, std::array<uint8_t, 4> &value);
    // A context-tagged value with tag `number`.
    bool ContextUnsigned(uint8_t number, uint32_t &value);
    bool ContextEnumerated(uint8_t number, uint32_t &value);
    bool ContextObjectId(uint8_t number, ObjectId &value);
    bool ContextBoolean(uint8_t number, bool &value);
    bool ContextCharacterString(uint8_t number, std::string &value);
    bool Opening(uint8_t number);
    bool Closing(uint8_t number);
    // Whether the next tag is context tag `number` (of any kind), without moving.
    bool NextIsContext(uint8_t number) const;
    // Skips one whole value: a primitive tag and its bytes, or an opening tag, everything nested in
    // it and its closing tag (at most kDeepest levels).
    bool SkipValue();

    static constexpr int kDeepest = 16;

  private:
    bool ReadTagAt(std::size_t &at, Tag &tag) const;
    bool ValueBytes(const Tag &tag, const uint8_t *&bytes);

    const uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Big-endian unsigned value of 1 to 4 bytes; false for any other length.
bool UnsignedOf(const uint8_t *bytes, uint32_t length, uint32_t &value);

// Appends encoded values.
class Writer {
  public:
    std::vector<uint8_t> &bytes() { return bytes_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

    void Byte(uint8_t value) { bytes_.push_back(value); }
    void Unsigned16(uint16_t value);
    void Raw(const uint8_t *data, std::size_t size) { bytes_.insert(bytes_.end(), data, data + size); }

    void AppNull();
    void AppBoolean(bool value);
    void AppUnsigned(uint32_t value);
    void AppSigned(int32_t value);
    void AppReal(float value);
    void AppEnumerated(uint32_t value);
    void AppObjectId(ObjectId value);
    void AppCharacterString(const std::string &utf8);
    void AppOctetString(const uint8_t *data, std::size_t size);
    // A bit string of `bits` (the first bit first).
    void AppBitString(const std::vector<bool> &bits);
    void AppDate(int year, int month, int day, int weekday);
    void AppTime(int hour, int minute, int second, int hundredths);
    void ContextUnsigned(uint8_t number, uint32_t value);
    void ContextEnumerated(uint8_t number, uint32_t value);
    void ContextObjectId(uint8_t number, ObjectId value);
    void ContextBoolean(uint8_t number, bool value);
    void ContextCharacterString(uint8_t number, const std::string &utf8);
    void ContextBitString(uint8_t number, const std::vector<bool> &bits);
    void Opening(uint8_t number);
    void Closing(uint8_t number);

  private:
    void TagHeader(uint8_t number, bool context, uint32_t length);
    void BitString(uint8_t number, bool context, const std::vector<bool> &bits);
    void UnsignedBytes(uint32_t value, uint8_t number, bool context);

    std::vector<uint8_t> bytes_;
};

} // namespace kelhost::bacnet
