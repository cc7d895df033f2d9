/*
 * Fills in the player name and game memory still missing from Config by asking at the terminal,
 * then bounds the memory and saves. The name comes first because nothing can start without it,
 * while memory has a suggestion to fall back on. Both questions share one reader, and the save is
 * last so that the file receives the bounded value.
 */
#include "askconsole.hpp"

#include "memory.hpp"
#include "output.hpp"
#include "prompt.hpp"
#include "text.hpp"

namespace {

// There is no default to fall back on, so a time-out or an empty line is an error here, unlike in
// askMemory.
Status askName(Config& config, const std::shared_ptr<StdinLineReader>& reader) {
    if (!config.Nickname.empty())
        return {};
    if (!stdinInteractive())
        return fail("имя игрока не задано, а спросить некого: передайте -name");
    AskResult answer = askLine(reader, "Имя игрока: ");
    config.Nickname = answer.line;
    if (!answer.ok || answer.line.empty())
        return fail("без имени игрока запускать нечего");
    return {};
}

Status askMemory(Config& config, bool memoryDecided, const std::shared_ptr<StdinLineReader>& reader) {
    if (memoryDecided) {
        printOut("Памяти игре: {} МБ (изменить — ключом -mem)\n", config.MemoryMB);
        return {};
    }
    if (!stdinInteractive()) {
        printOut("Памяти игре: {} МБ (ввода нет, подобрано по объёму ОЗУ)\n", config.MemoryMB);
        return {};
    }
    AskResult answer = askLine(reader, fmt::format("Памяти игре, МБ [{}]: ", config.MemoryMB));
    // Enter, end of input and silence all keep the suggestion.
    if (!answer.ok || answer.line.empty())
        return {};
    // Only the syntax is checked here: "-5" passes as a number and is left to clampMemory in
    // askConsole.
    auto mb = parseMemoryAnswer(answer.line);
    if (!mb)
        return failf("это не число: {}", answer.line);
    config.MemoryMB = *mb;
    return {};
}

} // namespace

std::optional<int64_t> parseMemoryAnswer(std::string_view text) {
    int64_t value = 0;
    if (!parseSignedDecimal(text, value))
        return std::nullopt;
    return value;
}

Status askConsole(Config& config, bool memoryDecided) {
    // One reader for both questions: a line typed ahead of the memory question must not be lost.
    auto reader = newStdinLineReader();

    TRY(askName(config, reader));

    if (int64_t ram = totalRAMMB(kMeminfoPath); ram > 0)
        printOut("Памяти в системе: {} МБ\n", ram);

    TRY(askMemory(config, memoryDecided, reader));

    // Runs after the question, so typed, preset and suggested amounts all go through the same
    // bounds.
    ClampedMemory bounded = clampMemory(config.MemoryMB, kMeminfoPath);
    if (!bounded.note.empty())
        printOut("память: {} МБ — {}\n", bounded.mb, bounded.note);
    config.MemoryMB = bounded.mb;

    return config.save();
}
