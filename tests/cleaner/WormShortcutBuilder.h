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
