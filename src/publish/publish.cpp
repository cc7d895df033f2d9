/*
 * The command line of the operator's tool: it picks a subcommand, parses its options and runs it.
 * publishMain prepares the process, finds the first argument in the subcommands table and has
 * parsePublishArgs check the rest against that row's options; the row's function then supplies the
 * exit code. 0 means success, 1 a failed operation or a check that found problems, 2 wrong usage.
 * Results go to standard output, errors and help to standard error.
 */
#include "publish.hpp"

#include <cstdlib>
#include <optional>

#include "fileutil.hpp"
#include "http.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "proxy.hpp"
#include "publish_check.hpp"
#include "publish_key.hpp"
#include "publish_manifest.hpp"
#include "publish_mirror.hpp"
#include "signature.hpp"
#include "text.hpp"
#include "timings.hpp"

// An absent option and one given an empty value both come back as "", so callers cannot tell
// "-key=" from no -key at all.
std::string publishArgs::value(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? std::string() : it->second.back();
}

// Returning a reference needs an object that outlives the call even when the option is absent,
// hence the static empty list. Otherwise the reference leads into values and lasts only as long as
// that entry.
const std::vector<std::string>& publishArgs::all(std::string_view name) const {
    static const std::vector<std::string> none;
    auto it = values.find(name);
    return it == values.end() ? none : it->second;
}

// Accepts "-name value" and "-name=value", with one dash or two. The first mistake ends parsing,
// and so does a help option, so at most one of error and help is set in the result.
publishParse parsePublishArgs(std::span<const std::string> args, std::span<const publishOption> options) {
    publishParse out;
    auto failWith = [&](std::string line) {
        out.error = std::move(line);
        return out;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            return failWith(fmt::format("лишний аргумент: {}", arg));
        // Has to come before the dashes are stripped, because "--" would leave an empty body and
        // be reported as bad syntax. Required options are still checked after the loop.
        if (arg == "--")
            break;
        // Both "-out" and "--out" give "out"; a third dash stays at the front of body and is
        // refused below.
        std::string_view body = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return failWith(fmt::format("bad flag syntax: {}", arg));
        std::string_view name = body;
        std::optional<std::string> value;
        // Only the first equals sign splits, so "-version=a=b" gives the name "version" and the
        // value "a=b".
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = std::string(body.substr(eq + 1));
        }
        // Answered before the lookup and the check for required options, so "-help" works on its
        // own.
        if (name == "h" || name == "help") {
            out.help = true;
            return out;
        }
        const publishOption* def = nullptr;
        for (const publishOption& o : options)
            if (o.name == name)
                def = &o;
        if (!def)
            return failWith(fmt::format("flag provided but not defined: -{}", name));
        if (!value) {
            if (i + 1 >= args.size())
                return failWith(fmt::format("flag needs an argument: -{}", name));
            // The next argument is taken whatever it looks like: in "-version -out" the text
            // "-out" becomes the version. Advancing i keeps it from being parsed again as an
            // option.
            value = args[++i];
        }
        auto& slot = out.args.values[std::string(name)];
        // Without repeatable the last value wins: "-out a -out b" keeps only b, while each -mirror
        // adds to the list.
        if (!def->repeatable)
            slot.clear();
        slot.push_back(std::move(*value));
    }
    // Tested through value(), so a required option given an empty value counts as missing.
    for (const publishOption& o : options)
        if (o.required && out.args.value(o.name).empty())
            return failWith(fmt::format("не задан -{}", o.name));
    return out;
}

// An empty path_ means there is nothing to remove. A failed removal is dropped, since a destructor
// has no way to return an error.
ScratchDir::~ScratchDir() {
    if (!path_.empty())
        (void)removeAll(path_);
}

Result<ScratchDir> ScratchDir::make() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X characters in place, so this has to be a writable string, and
    // afterwards it holds the real directory name. An empty TMPDIR is treated like an unset one.
    std::string pattern = joinPath(tmp && *tmp ? tmp : "/tmp", "tarnwick-publish.XXXXXX");
    if (!::mkdtemp(pattern.data()))
        return failErrno("mkdtemp", pattern);
    ScratchDir dir;
    dir.path_ = pattern;
    return dir;
}

namespace {

struct subcommand {
    std::string_view name;
    std::string_view summary;
    std::span<const publishOption> options;
    int (*run)(const publishArgs& args);
};

constexpr publishOption manifestFlags[] = {
    {"java", "АРХИВ", "архив среды Java для linux-x64 (.tar.gz или .zip, внутри один каталог с bin/java)", true},
    {"client", "JAR", "jar-файл клиента сборки", true},
    {"server", "АДРЕС", "адрес игрового сервера: host или host:port", true},
    {"version", "МЕТКА", "метка сборки, её видят игроки", true},
    {"out", "КАТАЛОГ", "каталог раздачи: туда ложатся файлы и manifest.json", true},
    {"launcher", "ФАЙЛ", "лаунчер, которым заменят себя лаунчеры игроков (необязательно)"},
    {"mirror", "URL", "адрес зеркала файлов Mojang; можно несколько раз (необязательно)", false, true},
    {"key", "ФАЙЛ", "закрытый ключ раздачи (из команды key): подписать manifest.json в manifest.json.sig"},
};
constexpr publishOption keyFlags[] = {
    {"out", "КАТАЛОГ", "куда положить distribution.key (закрытый, 0600) и distribution.pub", true},
};
constexpr publishOption mirrorFlags[] = {
    {"out", "КАТАЛОГ", "каталог зеркала: файлы ложатся как <хост>/<путь>", true},
};
constexpr publishOption checkFlags[] = {
    {"url", "URL", "адрес раздачи, тот же, что у лаунчера (-url)", true},
    {"sample", "N", "проверить на каждом зеркале N случайных ассетов вместо всех"},
    {"key", "КЛЮЧ", "открытый ключ раздачи для проверки подписи (по умолчанию ключ этой сборки)"},
};

// The key of this build, for check; set once by publishMain.
std::string buildDistributionKey;

void reportFailure(const Error& err) { writeStderr(fmt::format("ОШИБКА: {}\n", err)); }

int runManifest(const publishArgs& args) {
    // Options left out arrive as empty strings, and mirrors as an empty list; the required ones
    // were already found non-empty by the parser.
    distributionRequest request{
        .javaArchive = args.value("java"),
        .clientJar = args.value("client"),
        .server = args.value("server"),
        .version = args.value("version"),
        .outDir = args.value("out"),
        .launcher = args.value("launcher"),
        .mirrors = args.all("mirror"),
        .privateKey = args.value("key"),
    };
    auto written = writeDistribution(request);
    if (!written) {
        reportFailure(written.error());
        return 1;
    }
    writeStdout(fmt::format("записан {}\n", *written));
    return 0;
}

int runKey(const publishArgs& args) {
    auto made = writeDistributionKey(args.value("out"));
    if (!made) {
        reportFailure(made.error());
        return 1;
    }
    // The key alone on standard output, for a script; what to do with it beside, for the operator.
    writeStderr(fmt::format("закрытый ключ: {} — храните его не на сервере раздачи, а там, где подписываете "
                            "сборки, и в резервной копии\n"
                            "открытый ключ: {}; соберите с ним лаунчер: cmake -DTARNWICK_DIST_KEY={}\n",
                            made->privateKeyPath, made->publicKeyPath, made->publicKey));
    writeStdout(made->publicKey + "\n");
    return 0;
}

int runMirror(const publishArgs& args) {
    auto report = mirrorPublisher(args.value("out"));
    if (!report) {
        reportFailure(report.error());
        return 1;
    }
    writeStdout(fmt::format("зеркало готово: файлов {}, скачано заново {}\n", report->files, report->fetched));
    return 0;
}

int runCheck(const publishArgs& args) {
    // Stays 0 when -sample is absent, which is why an explicit 0 is refused below and cannot pass
    // for a missing option.
    int64_t sample = 0;
    if (std::string s = args.value("sample"); !s.empty() && (!parseSignedDecimal(s, sample) || sample < 1)) {
        writeStderr(fmt::format("-sample: нужно целое число больше нуля, а не {}\n", goQuote(s)));
        return 2;
    }
    // Falls back to the build's key. When that is empty too, the format check is skipped and an
    // empty key goes on to checkDistribution.
    std::string key = args.value("key").empty() ? buildDistributionKey : args.value("key");
    if (!key.empty())
        if (auto st = checkPublicKey(key); !st) {
            writeStderr(fmt::format("-key: {}\n", st.error()));
            return 2;
        }
    auto report = checkDistribution({.baseURL = args.value("url"), .sample = sample, .publicKey = key});
    if (!report) {
        reportFailure(report.error());
        return 1;
    }
    writeStdout(formatCheckReport(*report));
    // Problems found still give exit code 1 after the report is printed, so a script can rely on
    // the code alone.
    return report->problems.empty() ? 0 : 1;
}

// Dispatch and both help texts read this table, so a new row makes a command known to all of them.
constexpr subcommand subcommands[] = {
    {"key", "создаёт ключ подписи раздачи и печатает открытый ключ для сборки лаунчера", keyFlags, runKey},
    {"manifest", "раскладывает среду Java и клиент по каталогу раздачи и пишет manifest.json", manifestFlags,
     runManifest},
    {"mirror", "скачивает всё, что лаунчер берёт у Mojang для 1.5.1, в каталог зеркала", mirrorFlags, runMirror},
    {"check", "проверяет раздачу и её зеркала так, как их увидит лаунчер игрока", checkFlags, runCheck},
};

std::string optionUsage(std::span<const publishOption> options) {
    std::string text;
    for (const publishOption& o : options)
        text += fmt::format("  -{} {}\n    \t{}\n", o.name, o.valueName, o.usage);
    return text;
}

std::string usageText(std::string_view program) {
    std::string text = fmt::format("Использование: {} КОМАНДА [параметры]\n\nКоманды:\n", program);
    for (const subcommand& c : subcommands)
        text += fmt::format("  {}\n    \t{}\n", c.name, c.summary);
    text += fmt::format("\nПараметры команды: {} КОМАНДА -help\n", program);
    return text;
}

std::string subcommandUsage(std::string_view program, const subcommand& c) {
    return fmt::format("Использование: {} {} [параметры]\n  {}\n\n{}", program, c.name, c.summary,
                       optionUsage(c.options));
}

} // namespace

int publishMain(int argc, char** argv, std::string_view buildKey) {
    // Comes first because OpenSSL initialises itself with its default settings on first use.
    if (auto started = startOpenSSLWithoutHostConfig(); !started) {
        reportFailure(started.error());
        return 1;
    }
    // Must be set before the dispatch below, since runCheck reads it when no -key is given.
    buildDistributionKey = std::string(buildKey);
    loadTimingOverridesFromEnv();
    loadProxyEnvironment();
    ignoreBrokenPipes();

    // argc may be 0, in which case argv[0] is null and the fixed name stands in for the usage
    // text.
    std::string program = argc > 0 && argv[0] ? baseName(argv[0]) : "tarnwick-publish";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (args.empty()) {
        writeStderr(usageText(program));
        return 2;
    }
    // Help that was asked for exits with 0, while the same text after an empty command line exits
    // with 2.
    if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help" || args[0] == "help") {
        writeStderr(usageText(program));
        return 0;
    }
    for (const subcommand& c : subcommands) {
        if (c.name != args[0])
            continue;
        // subspan(1) drops the command's own name, which the parser would otherwise reject as a
        // stray argument.
        publishParse parsed = parsePublishArgs(std::span(args).subspan(1), c.options);
        if (parsed.help) {
            writeStderr(subcommandUsage(program, c));
            return 0;
        }
        if (!parsed.error.empty()) {
            writeStderr(parsed.error + "\n" + subcommandUsage(program, c));
            return 2;
        }
        return c.run(parsed.args);
    }
    writeStderr(fmt::format("неизвестная команда: {}\n{}", args[0], usageText(program)));
    return 2;
}
