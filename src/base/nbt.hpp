#pragma once
// The game's tagged binary format, in the subset its server list uses: byte (1), int (3), string (8),
// list (9) and compound (10), big-endian and uncompressed.
//
// Compounds keep their entries in insertion order. The game does not care about the order, but a
// stable order makes a rewritten file differ from the old one only where a value changed, and makes a
// freshly created server list come out byte for byte the same every time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "error.hpp"

struct nbtValue;
struct nbtEntry;

struct nbtList {
    uint8_t elem = 0;  // the element tag as read; 0 lets the writer choose
    std::vector<nbtValue> vals;
};

class nbtCompound {
public:
    // The value stored under name, or nullptr.
    nbtValue* find(std::string_view name);
    const nbtValue* find(std::string_view name) const;
    // Replaces the value of an existing name in place (keeping its position) or appends a new entry.
    void set(std::string_view name, nbtValue value);

    // Defined below nbtEntry: the vector needs the complete type for anything but declaring it.
    const std::vector<nbtEntry>& entries() const;
    size_t size() const;
    bool empty() const;

private:
    std::vector<nbtEntry> entries_;
    // Name to position in entries_, so that a file with many names reads in linear time.
    std::unordered_map<std::string, size_t> index_;
};

enum nbtTag : uint8_t {
    nbtTagEnd = 0,
    nbtTagByte = 1,
    nbtTagInt = 3,
    nbtTagString = 8,
    nbtTagList = 9,
    nbtTagCompound = 10,
};

struct nbtValue {
    std::variant<uint8_t, int32_t, std::string, nbtList, nbtCompound> v;

    // Defined below nbtEntry, for the same reason as nbtCompound's members.
    nbtValue();
    nbtValue(uint8_t b);
    nbtValue(int32_t i);
    nbtValue(std::string s);
    nbtValue(nbtList l);
    nbtValue(nbtCompound c);

    // The tag of this value's kind.
    uint8_t tag() const;
    template <class T>
    T* get() {
        return std::get_if<T>(&v);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&v);
    }
};

struct nbtEntry {
    std::string name;
    nbtValue value;
};

inline nbtValue::nbtValue() = default;
inline nbtValue::nbtValue(uint8_t b) : v(b) {}
inline nbtValue::nbtValue(int32_t i) : v(i) {}
inline nbtValue::nbtValue(std::string s) : v(std::move(s)) {}
inline nbtValue::nbtValue(nbtList l) : v(std::move(l)) {}
inline nbtValue::nbtValue(nbtCompound c) : v(std::move(c)) {}

inline const std::vector<nbtEntry>& nbtCompound::entries() const { return entries_; }
inline size_t nbtCompound::size() const { return entries_.size(); }
inline bool nbtCompound::empty() const { return entries_.empty(); }

bool operator==(const nbtValue& a, const nbtValue& b);
bool operator==(const nbtList& a, const nbtList& b);
bool operator==(const nbtCompound& a, const nbtCompound& b);

// Reads from a buffer that holds the whole file. A list's elements are stored as they are read, so a
// forged count costs memory only in proportion to the bytes actually present.
class nbtReader {
public:
    // Deeper nesting than this is refused, as the game itself does, so that a crafted file cannot
    // exhaust the stack. The root compound is at depth 0.
    static constexpr int maxDepth = 512;

    // name is only used in the text of end-of-input errors.
    nbtReader(std::string_view data, std::string name) : data_(data), name_(std::move(name)) {}

    Result<uint8_t> u8();
    Result<uint16_t> u16();
    Result<int32_t> i32();
    Result<std::string> str();
    Result<nbtValue> payload(uint8_t tag);

    size_t offset() const { return pos_; }

private:
    Result<std::string_view> take(size_t n);
    Result<nbtValue> payloadAt(uint8_t tag, int depth);
    Result<nbtList> listAt(int depth);
    Result<nbtCompound> compoundAt(int depth);

    std::string_view data_;
    std::string name_;
    size_t pos_ = 0;
};

// Appends the encoding to a byte sink (a string). Fails only for a string the format cannot hold.
class nbtWriter {
public:
    static constexpr size_t maxString = 65535;

    explicit nbtWriter(std::string& sink) : out_(sink) {}

    void u8(uint8_t b);
    void u16(uint16_t v);
    void i32(int32_t v);
    Status str(std::string_view s);
    Status payload(const nbtValue& value);

private:
    std::string& out_;
};

// The element tag a list is written with: its own if set, else its first element's kind, else 10.
uint8_t nbtListWriteTag(const nbtList& list);
