#pragma once
// A hand-written JSON reader for launcher.json, which must be read the way Go's encoding/json fills a
// struct: general JSON libraries either refuse strings with bad UTF-8 or collapse duplicate keys.
//
// A text that is not one valid JSON document is refused as a whole; inside a valid object every member
// is seen in document order (so a later duplicate wins for whoever applies them), a value of the wrong
// type is skipped without stopping the others, and strings with bad UTF-8 or lone surrogates are kept
// with U+FFFD in their place.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// s as a JSON string the way encoding/json writes it: markup characters, U+2028 and U+2029 escaped,
// bad UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

class LenientJsonReader;

// One member's value, read on demand; a value nobody reads is skipped.
class LenientJsonValue {
public:
    explicit LenientJsonValue(LenientJsonReader& reader) : reader_(reader) {}
    // The value if it is a string.
    std::optional<std::string> text();
    // The value if it is a number written as a plain integer in the int64 range (no fraction, no
    // exponent).
    std::optional<int64_t> integer();
    bool consumed() const { return consumed_; }

private:
    LenientJsonReader& reader_;
    bool consumed_ = false;
};

using LenientJsonVisitor = std::function<void(std::string_view key, LenientJsonValue& value)>;

// When text is one valid JSON document whose top level is an object, calls visit for each member in
// document order and returns true; otherwise visits nothing and returns false.
bool visitJsonObjectMembers(std::string_view text, const LenientJsonVisitor& visit);
