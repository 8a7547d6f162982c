// Synthetic worm shortcuts: the shell link header prefix and the marker texts
// a worm shortcut carries, as UTF-16LE at chosen offsets. Made from the file
// format alone; no real malware is involved.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace worm_fixture {

// The 20 bytes a shell link starts with: HeaderSize 76 and the link class id
// {00021401-0000-0000-C000-000000000046} (its first 16 bytes, of which the
// cleaner compares 15).
inline std::string LinkHeader() {
    const unsigned char bytes[] = {0x4C, 0x00, 0x00, 0x00, 0x01, 0x14, 0x02, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

inline std::string Utf16Le(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text) {
        bytes += char(uint32_t(c) & 0xFF);
        bytes += char((uint32_t(c) >> 8) & 0xFF);
    }
    return bytes;
}

struct ShortcutRecipe {
    size_t size = 700;
    bool header = true;
    // Texts written as UTF-16LE at byte offsets; the file grows to hold them.
    std::vector<std::pair<size_t, std::wstring>> texts;
};

inline std::string BuildShortcut(const ShortcutRecipe& recipe) {
    std::string bytes(recipe.size, '\0');
    if (recipe.header) bytes.replace(0, std::min(bytes.size(), size_t(20)), LinkHeader().substr(0, recipe.size));
    for (const auto& [offset, text] : recipe.texts) {
        std::string encoded = Utf16Le(text);
        if (bytes.size() < offset + encoded.size()) bytes.resize(offset + encoded.size(), '\0');
        bytes.replace(offset, encoded.size(), encoded);
    }
    return bytes;
}

// The texts of a worm shortcut: its command line starts the script host on
// the script in .Trashes, and its icon comes from shell32.dll.
inline std::vector<std::pair<size_t, std::wstring>> WormTexts() {
    return {{0x80, L"%windir%\\system32\\cmd.exe"},
            {0x120, L"/c start wscript.exe /e:javascript .Trashes\\123\\abcdef.js"},
            {0x220, L"%SystemRoot%\\System32\\shell32.dll"}};
}

inline std::string WormShortcut() {
    ShortcutRecipe recipe;
    recipe.texts = WormTexts();
    return BuildShortcut(recipe);
}

// A shell link laid out as the format says: header, link info with the
// target's local path (ANSI and UTF-16), then the working folder and the
// arguments (UTF-16).
inline std::string ShellLink(const std::wstring& target, const std::wstring& arguments = L"",
                             const std::wstring& working = L"") {
    auto le = [](uint32_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += char((v >> (8 * i)) & 0xFF);
        return out;
    };
    const uint32_t flags = 0x2 | 0x80 | (working.empty() ? 0 : 0x10) | (arguments.empty() ? 0 : 0x20);
    std::string bytes = LinkHeader() + le(flags, 4) + std::string(52, '\0');
    const std::string volume = le(17, 4) + le(3, 4) + le(0, 4) + le(16, 4) + std::string(1, '\0');
    std::string ansi;
    for (wchar_t c : target) ansi += char(uint32_t(c) < 0x100 ? char(c) : '?');
    ansi += '\0';
    const std::string wide = Utf16Le(target) + std::string(2, '\0');
    const uint32_t base = 0x24 + uint32_t(volume.size()), suffix = base + uint32_t(ansi.size()),
                   wideBase = suffix + 1, wideSuffix = wideBase + uint32_t(wide.size()), size = wideSuffix + 2;
    for (uint32_t v : {size, 0x24u, 1u, 0x24u, base, 0u, suffix, wideBase, wideSuffix}) bytes += le(v, 4);
    bytes += volume + ansi + std::string(1, '\0') + wide + std::string(2, '\0');
    for (const std::wstring* text : {&working, &arguments})
        if (!text->empty()) bytes += le(uint32_t(text->size()), 2) + Utf16Le(*text);
    return bytes + std::string(4, '\0');
}

// The worm's Startup entry: cmd.exe starting the script host on its copy's script.
inline std::string WormStartupEntry() {
    return ShellLink(L"C:\\Windows\\System32\\cmd.exe", L"/c start wscript.exe /e:javascript %APPDATA%\\x\\a.js");
}

// Shortcuts written by the shell-link API itself (tests/fixtures/shortcuts,
// made by make_fixtures.py there): worm shortcuts for folders and files, and
// the user's own shortcuts that carry some of the same texts.
struct LinkFixture {
    std::string file;
    std::string kind;  // "folder" or "file" for a worm shortcut, "user" for one that is not
    std::wstring item;
    std::string bytes;
};

inline std::string ReadFixture(const std::string& name) {
#ifdef _WIN32
    // Wine's drive Z: is the host's root.
    const std::string dir = std::string("Z:") + DROVIK_SHORTCUT_FIXTURES;
#else
    const std::string dir = DROVIK_SHORTCUT_FIXTURES;
#endif
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline std::vector<LinkFixture> LinkFixtures() {
    std::vector<LinkFixture> fixtures;
    std::istringstream table(ReadFixture("cases.tsv"));
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
        LinkFixture f{line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), {}, {}};
        for (char c : line.substr(tab2 + 1)) f.item += wchar_t(static_cast<unsigned char>(c));  // ASCII names
        f.bytes = ReadFixture(f.file);
        fixtures.push_back(f);
    }
    return fixtures;
}

}  // namespace worm_fixture
