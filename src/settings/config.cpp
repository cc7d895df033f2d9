#include "config.hpp"

#include <fmt/format.h>

#include "atomicfile.hpp"
#include "endpoints.hpp"
#include "fileutil.hpp"
#include "lenientjson.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace {

enum class Field { none, nickname, memoryMB, gameDir, baseURL };

Field fieldFor(std::string_view key) {
    static constexpr std::pair<std::string_view, Field> fields[] = {
        {"nickname", Field::nickname},
        {"memoryMB", Field::memoryMB},
        {"gameDir", Field::gameDir},
        {"baseURL", Field::baseURL},
    };
    for (auto& [name, field] : fields)
        if (key == name)
            return field;
    for (auto& [name, field] : fields)
        if (equalFold(key, name))  // encoding/json matches keys under case folding
            return field;
    return Field::none;
}

std::string* textField(Config& config, Field field) {
    switch (field) {
    case Field::nickname: return &config.Nickname;
    case Field::gameDir: return &config.GameDir;
    case Field::baseURL: return &config.BaseURL;
    default: return nullptr;
    }
}

} // namespace

std::string encodeConfig(const Config& config) {
    std::string out = "{\n  \"nickname\": ";
    appendJsonString(out, config.Nickname);
    out += ",\n  \"memoryMB\": ";
    out += fmt::format("{}", config.MemoryMB);
    out += ",\n  \"gameDir\": ";
    appendJsonString(out, config.GameDir);
    out += ",\n  \"baseURL\": ";
    appendJsonString(out, config.BaseURL);
    out += "\n}\n";
    return out;
}

void decodeConfigLenient(std::string_view text, Config& config) {
    // Known keys are applied in document order, so a later duplicate wins.
    visitJsonObjectMembers(text, [&](std::string_view key, LenientJsonValue& value) {
        Field field = fieldFor(key);
        if (std::string* target = textField(config, field)) {
            if (auto s = value.text())
                *target = std::move(*s);
        } else if (field == Field::memoryMB) {
            if (auto mb = value.integer())
                config.MemoryMB = *mb;
        }
    });
}

Config loadConfig(const std::string& gameDir) {
    Config config;
    config.GameDir = gameDir;
    config.BaseURL = defaultBaseURL();
    // Four settings fit in a few hundred bytes; a file far beyond that is damaged, not read.
    if (auto text = readFileAtMost(joinPath(gameDir, "launcher.json"), kConfigFileLimit))
        decodeConfigLenient(*text, config);
    if (config.BaseURL.empty())
        config.BaseURL = defaultBaseURL();
    return config;
}

Status Config::save() const {
    TRY(mkdirAll(GameDir, 0755));
    // Through a temporary file and a rename: a full disk must not cost the player the old settings.
    return writeFileReplacing(joinPath(GameDir, "launcher.json"), encodeConfig(*this), 0644);
}
