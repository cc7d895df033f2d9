/*
 * Converts between the tagged binary format and a tree of values. The reader moves one position
 * through the buffer and picks a decoder by tag, lists and compounds recursing one level deeper
 * for each child; the writer mirrors this by appending to a string. A compound pairs a vector,
 * which fixes the order, with an index for lookup by name. An error at any level ends the whole
 * read or write.
 */
#include "nbt.hpp"

#include <algorithm>

// The pointer goes into entries_, so a later set that appends can invalidate it.
nbtValue* nbtCompound::find(std::string_view name) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].value;
}

const nbtValue* nbtCompound::find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].value;
}

void nbtCompound::set(std::string_view name, nbtValue value) {
    if (nbtValue* existing = find(name)) {
        *existing = std::move(value);
        return;
    }
    // The index takes the size before the push, which is the new entry's position. Entries are
    // never removed, so stored positions stay valid.
    index_.emplace(std::string(name), entries_.size());
    entries_.push_back(nbtEntry{std::string(name), std::move(value)});
}

uint8_t nbtValue::tag() const {
    // Must follow the order of the variant's alternatives: a string has index 2 and so tag 8.
    static constexpr uint8_t tags[] = {nbtTagByte, nbtTagInt, nbtTagString, nbtTagList, nbtTagCompound};
    return tags[v.index()];
}

bool operator==(const nbtValue& a, const nbtValue& b) { return a.v == b.v; }

// The stored element tag counts too: two empty lists with elem 0 and elem 10 differ.
bool operator==(const nbtList& a, const nbtList& b) { return a.elem == b.elem && a.vals == b.vals; }

// Order matters: the same names and values inserted in another order compare unequal.
bool operator==(const nbtCompound& a, const nbtCompound& b) {
    const auto& x = a.entries();
    const auto& y = b.entries();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const nbtEntry& p, const nbtEntry& q) { return p.name == q.name && p.value == q.value; });
}

// ---- reading ----

Result<std::string_view> nbtReader::take(size_t n) {
    // pos_ never passes the end, so this cannot wrap. A request for 0 bytes succeeds even at the
    // end, which lets an empty string close the data.
    size_t left = data_.size() - pos_;
    if (left < n) {
        // Nothing at all left is a clean end; a value cut in the middle is not.
        pos_ = data_.size();
        return failf("read {}: {}", name_, left == 0 ? "EOF" : "unexpected EOF");
    }
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
}

Result<uint8_t> nbtReader::u8() {
    TRY_ASSIGN(auto b, take(1));
    return uint8_t(b[0]);
}

Result<uint16_t> nbtReader::u16() {
    TRY_ASSIGN(auto b, take(2));
    // The uint8_t casts stop a negative char from spreading its sign bits. Bytes 01 2C give 300.
    return uint16_t(uint16_t(uint8_t(b[0])) << 8 | uint8_t(b[1]));
}

Result<int32_t> nbtReader::i32() {
    TRY_ASSIGN(auto b, take(4));
    // Collects the bits unsigned and converts at the end: FF FF FF FE becomes -2.
    uint32_t v = 0;
    for (char c : b)
        v = v << 8 | uint8_t(c);
    return int32_t(v);
}

Result<std::string> nbtReader::str() {
    TRY_ASSIGN(auto n, u16());
    TRY_ASSIGN(auto b, take(n));
    return std::string(b);
}

Result<nbtValue> nbtReader::payload(uint8_t tag) { return payloadAt(tag, 0); }

Result<nbtValue> nbtReader::payloadAt(uint8_t tag, int depth) {
    switch (tag) {
    case nbtTagByte: {
        TRY_ASSIGN(auto b, u8());
        return nbtValue(b);
    }
    case nbtTagInt: {
        TRY_ASSIGN(auto i, i32());
        return nbtValue(i);
    }
    case nbtTagString: {
        TRY_ASSIGN(auto s, str());
        return nbtValue(std::move(s));
    }
    case nbtTagList: {
        TRY_ASSIGN(auto l, listAt(depth));
        return nbtValue(std::move(l));
    }
    case nbtTagCompound: {
        TRY_ASSIGN(auto c, compoundAt(depth));
        return nbtValue(std::move(c));
    }
    // The size of an unknown payload is not known, so it cannot be skipped and the read stops. Tag
    // 0 lands here too when a list claims elements of that kind.
    default: return failf("тег {} в servers.dat не поддерживается", unsigned(tag));
    }
}

static Error tooDeep() {
    return Error(fmt::format("servers.dat вложен глубже {} уровней — такой файл не читаю", nbtReader::maxDepth));
}

// Depth 512 is still accepted and 513 refused. The check precedes any read, and each child gets
// depth + 1.
Result<nbtList> nbtReader::listAt(int depth) {
    if (depth > maxDepth)
        return fail(tooDeep());
    TRY_ASSIGN(auto elem, u8());
    // A zero or negative count yields an empty list that keeps its element tag.
    auto count = i32();
    TRY(count);
    nbtList list;
    list.elem = elem;
    // No reserve(count): the count is whatever the file says, the elements are what it holds.
    for (int32_t i = 0; i < *count; ++i) {
        TRY_ASSIGN(auto v, payloadAt(elem, depth + 1));
        list.vals.push_back(std::move(v));
    }
    return list;
}

Result<nbtCompound> nbtReader::compoundAt(int depth) {
    if (depth > maxDepth)
        return fail(tooDeep());
    nbtCompound c;
    for (;;) {
        TRY_ASSIGN(auto tag, u8());
        // The end tag has neither name nor payload, so it must be caught before the name is read.
        if (tag == nbtTagEnd)
            return c;
        TRY_ASSIGN(auto name, str());
        TRY_ASSIGN(auto v, payloadAt(tag, depth + 1));
        // With a repeated name the last value wins but stays at the first one's position.
        c.set(name, std::move(v));
    }
}

// ---- writing ----

void nbtWriter::u8(uint8_t b) { out_.push_back(char(b)); }

void nbtWriter::u16(uint16_t v) {
    out_.push_back(char(v >> 8));
    out_.push_back(char(v));
}

void nbtWriter::i32(int32_t v) {
    auto u = uint32_t(v);
    for (int shift = 24; shift >= 0; shift -= 8)
        out_.push_back(char(u >> shift));
}

// Checks before appending, so a refused string adds nothing to the sink.
Status nbtWriter::str(std::string_view s) {
    // The length field has 16 bits; a longer string would be cut and corrupt everything after it.
    if (s.size() > maxString)
        return failf("строка длиной {} байт не помещается в servers.dat (предел {})", s.size(), maxString);
    u16(uint16_t(s.size()));
    out_.append(s);
    return {};
}

uint8_t nbtListWriteTag(const nbtList& list) {
    if (list.elem != 0)
        return list.elem;
    if (!list.vals.empty())
        return list.vals.front().tag();
    // An empty list with element tag 0 is therefore written with tag 10.
    return nbtTagCompound;
}

// Writes the payload without the value's own tag, which the caller must write first. A failure
// deep inside leaves earlier bytes in the sink, so the output is usable only on success.
Status nbtWriter::payload(const nbtValue& value) {
    if (auto b = value.get<uint8_t>()) {
        u8(*b);
    } else if (auto i = value.get<int32_t>()) {
        i32(*i);
    } else if (auto s = value.get<std::string>()) {
        return str(*s);
    } else if (auto l = value.get<nbtList>()) {
        // The count is written as a signed 32-bit number, so a longer list would not fit it.
        if (l->vals.size() > size_t(INT32_MAX))
            return failf("список из {} элементов не помещается в servers.dat", l->vals.size());
        // Elements are written without their own tags, so one of another kind would be read back as
        // garbage: refuse the whole write instead of corrupting the file.
        uint8_t elem = nbtListWriteTag(*l);
        for (auto& e : l->vals)
            if (e.tag() != elem)
                return failf("список с тегом элементов {} в servers.dat содержит элемент с тегом {}", unsigned(elem),
                             unsigned(e.tag()));
        u8(elem);
        i32(int32_t(l->vals.size()));
        for (auto& e : l->vals)
            TRY(payload(e));
    } else if (auto c = value.get<nbtCompound>()) {
        // Each entry goes out as tag, name, payload, the order compoundAt reads, and the end tag
        // closes the compound even when it is empty.
        for (auto& e : c->entries()) {
            u8(e.value.tag());
            TRY(str(e.name));
            TRY(payload(e.value));
        }
        u8(nbtTagEnd);
    }
    return {};
}
