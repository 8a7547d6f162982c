/*
 * Checks the text form of the quarantine manifest: records and times are formatted, parsed back
 * and compared field by field, and altered lines must be refused. Sample supplies the record most
 * tests start from, Ft and Ticks turn plain numbers into file times and back, and WithoutLineEnd
 * takes off the line end that the formatters write and the line parsers do not accept as input
 * here. Later tests put such lines together into whole manifests, where order, repeats and torn
 * ends matter. The last test covers the names of run folders. The tests work on strings in memory
 * and share no state.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quarantine/Quarantine.h"

namespace {

// Splits a tick count into the two 32-bit halves of a FILETIME: 0x7FFFFFFFFFFFFFFF becomes low
// 0xFFFFFFFF and high 0x7FFFFFFF.
FILETIME Ft(uint64_t ticks) { return FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)}; }
// Undoes Ft, so that times can be compared as one number. The high half is widened before the
// shift, because shifting a 32-bit value by 32 is undefined.
uint64_t Ticks(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Checks for the CR LF as well as removing it, so each test that uses it also proves the line was
// ended. The line must have at least two characters.
std::string WithoutLineEnd(std::string line) {
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    return line.substr(0, line.size() - 2);
}

KeptRecord Sample(const std::wstring& path) {
    KeptRecord r;
    r.number = 12;
    r.kind = KeptKind::ScriptHostCopy;
    // This is 2^32 + 5, so a size squeezed into 32 bits anywhere on the way would come back as 5.
    r.size = 4294967301ull;
    r.sha1 = L"da39a3ee5e6b4b0d3255bfef95601890afd80709";
    r.attributes = 0x27;
    // The three times cover the lowest value, an ordinary one with all seven fraction digits in
    // use, and the largest. The volume is left unset, so a line made from this record has no
    // serial field.
    r.created = Ft(0);
    r.accessed = Ft(133801632001234567ull);
    r.written = Ft(0x7FFFFFFFFFFFFFFFull);
    r.path = path;
    return r;
}

TEST(QuarantineManifestTest, TimesAreExactAndReadable) {
    struct Case {
        uint64_t ticks;
        const char* text;
    } cases[] = {
        {0, "1601-01-01T00:00:00.0000000Z"},
        {116444736000000000ull, "1970-01-01T00:00:00.0000000Z"},
        // 2024-02-29T23:59:59.9999999Z, a leap day's last tick
        {133537247999999999ull, "2024-02-29T23:59:59.9999999Z"},
        {133537248000000000ull, "2024-03-01T00:00:00.0000000Z"},
        {0x7FFFFFFFFFFFFFFFull, "30828-09-14T02:48:05.4775807Z"},  // the largest time Windows converts
    };
    // Each time goes both ways, so an error in one direction cannot hide behind the same error in
    // the other. The two leap year rows are one tick apart and must land on different days.
    for (const auto& c : cases) {
        EXPECT_EQ(FormatFileTime(Ft(c.ticks)), c.text);
        FILETIME back{};
        ASSERT_TRUE(ParseFileTime(c.text, &back)) << c.text;
        EXPECT_EQ(Ticks(back), c.ticks) << c.text;
    }
    FILETIME t{};
    // In order: a day and a month that do not exist, hour 24, six fraction digits instead of
    // seven, a space for the T, a time before the first tick of 1601, and a sign where a digit
    // belongs, which a lenient number reader would take.
    for (const char* bad : {"2026-02-30T00:00:00.0000000Z", "2026-13-01T00:00:00.0000000Z",
                            "2026-12-16T24:00:00.0000000Z", "2026-12-16T10:00:00.000000Z", "2026-12-16 10:00:00.0000000Z",
                            "1600-12-31T23:59:59.9999999Z", "+026-12-16T10:00:00.0000000Z"})
        EXPECT_FALSE(ParseFileTime(bad, &t)) << bad;
}

// Names a Windows volume can hold, and what only another system writes there.
TEST(QuarantineManifestTest, EveryPathComesBackAsItWas) {
    // The literal %41 must not come back as the letter A, so the percent sign itself has to be
    // escaped. The unpaired surrogates have no valid UTF-8 form and need an escape of their own,
    // while the emoji is a proper character beyond 16 bits.
    const std::wstring paths[] = {
        L"E:\\photos\\holiday 2019.lnk",
        L"C:\\Users\\J\u00f6rg\\AppData\\Roaming\\x\\wscript.exe",
        L"E:\\100% real\\%41.js",
        std::wstring(L"E:\\tab\there\\new\nline\rcr\x7f.lnk"),
        L"E:\\\U0001F600 smile.lnk",
        std::wstring(L"E:\\lone ") + wchar_t(0xD800) + L" high " + wchar_t(0xDC01) + L".lnk",
        L"\\\\?\\E:\\aux",
    };
    for (const auto& path : paths) {
        KeptRecord in = Sample(path);
        std::string line = WithoutLineEnd(FormatKeptLine(in));
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        // Nine tabs separate the ten fields of a line without a volume. A raw tab from the path
        // would add a tenth and shift the fields.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 9);
        KeptRecord out;
        ASSERT_TRUE(ParseKeptLine(line, &out)) << line;
        EXPECT_EQ(out.path, path);
        EXPECT_EQ(out.number, in.number);
        EXPECT_EQ(out.kind, in.kind);
        EXPECT_EQ(out.size, in.size);
        EXPECT_EQ(out.sha1, in.sha1);
        EXPECT_EQ(out.attributes, in.attributes);
        EXPECT_EQ(Ticks(out.created), Ticks(in.created));
        EXPECT_EQ(Ticks(out.accessed), Ticks(in.accessed));
        EXPECT_EQ(Ticks(out.written), Ticks(in.written));
    }
}

TEST(QuarantineManifestTest, LineReadsAsWritten) {
    // Spells out the whole line, which a round trip cannot do: if writer and reader changed
    // together, the other tests would still pass while manifests already on disk became
    // unreadable. Note the attributes padded to eight digits and the space left as it is.
    EXPECT_EQ(FormatKeptLine(Sample(L"C:\\a b\\wscript.exe")),
              "kept\t12\tscript-host-copy\t4294967301\tda39a3ee5e6b4b0d3255bfef95601890afd80709\t00000027\t"
              "1601-01-01T00:00:00.0000000Z\t2025-01-01T00:00:00.1234567Z\t30828-09-14T02:48:05.4775807Z\t"
              "C:\\a b\\wscript.exe\r\n");
}

// A torn or altered line is never taken for a record: a give-back trusts it.
TEST(QuarantineManifestTest, MalformedLinesAreRefused) {
    const std::string good = WithoutLineEnd(FormatKeptLine(Sample(L"E:\\x.lnk")));
    KeptRecord r;
    // The unaltered line must parse first; otherwise the refusals below could come from something
    // other than the change made.
    ASSERT_TRUE(ParseKeptLine(good, &r));
    // Changes the first match in a copy of the good line. The text to replace must occur in it, as
    // replace throws when find comes back empty-handed.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each entry has one thing wrong. The number 99999999999 does not fit 32 bits, whose largest
    // value is 4294967295, and the shortened hash has 39 digits. Letter case counts in both the
    // kind and the hash. Among the paths, \xC3 lacks its second byte, %uDC0 is a digit short, and
    // %u0041 escapes a plain A, which must be written as itself.
    const std::string bad[] = {
        good.substr(0, good.rfind('\t') - 3),  // torn inside the time
        good.substr(0, good.rfind('\t')),
        good.substr(0, good.rfind('\t') + 1),  // empty path
        good + "\textra",
        replaced("kept\t12", "kept\t0"),
        replaced("kept\t12", "kept\t-12"),
        replaced("kept\t12", "kept\t99999999999"),
        replaced("script-host-copy", "Script-Host-Copy"),
        replaced("da39a3ee", "DA39A3EE"),
        replaced("da39a3ee5e", "da39a3ee5"),
        replaced("00000027", "27"),
        replaced("E:\\x.lnk", "E:\\%4.lnk"),
        replaced("E:\\x.lnk", "E:\\%41.lnk"),  // only what must be escaped is
        replaced("E:\\x.lnk", "E:\\\xC3(.lnk"),
        replaced("E:\\x.lnk", "E:\\\xC0\xAF.lnk"),  // overlong
        replaced("E:\\x.lnk", "E:\\\xED\xA0\x80.lnk"),  // surrogate in UTF-8
        replaced("E:\\x.lnk", "E:\\%uDC0.lnk"),
        replaced("E:\\x.lnk", "E:\\%u0041.lnk"),
        replaced("kept", "returned"),
    };
    for (const auto& line : bad) EXPECT_FALSE(ParseKeptLine(line, &r)) << line;
}

// The volume's serial stands before the path; a line written before it has
// none and still reads.
TEST(QuarantineManifestTest, TheVolumeIsReadWhereWrittenAndLinesWithoutItStillRead) {
    KeptRecord with = Sample(L"E:\\x.lnk");
    with.volumeKnown = true;
    // The leading zero is deliberate: the serial must be written with all eight digits, and the
    // seven-digit form is refused below.
    with.volume = 0x0A1B2C3Du;
    const std::string line = WithoutLineEnd(FormatKeptLine(with));
    EXPECT_NE(line.find("\t30828-09-14T02:48:05.4775807Z\t0A1B2C3D\tE:\\x.lnk"), std::string::npos) << line;
    KeptRecord r;
    ASSERT_TRUE(ParseKeptLine(line, &r));
    EXPECT_TRUE(r.volumeKnown);
    EXPECT_EQ(r.volume, 0x0A1B2C3Du);
    EXPECT_EQ(r.path, L"E:\\x.lnk");

    const std::string old = WithoutLineEnd(FormatKeptLine(Sample(L"E:\\x.lnk")));
    ASSERT_TRUE(ParseKeptLine(old, &r));
    // The record still holds the volume from the line parsed before, so this also shows that
    // parsing clears what the new line does not name.
    EXPECT_FALSE(r.volumeKnown);
    EXPECT_EQ(r.path, L"E:\\x.lnk");

    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = line;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The serial in turn has seven digits, a letter that is not hexadecimal, a second copy in a
    // field of its own, and nothing between its tabs. An empty field is not the same as a line
    // without one.
    for (const std::string& bad : {replaced("0A1B2C3D", "A1B2C3D"), replaced("0A1B2C3D", "0A1B2C3G"),
                                   replaced("0A1B2C3D", "0A1B2C3D\t0A1B2C3D"), replaced("0A1B2C3D", "")})
        EXPECT_FALSE(ParseKeptLine(bad, &r)) << bad;
}

TEST(QuarantineManifestTest, ReturnedLines) {
    unsigned n = 0;
    FILETIME when{};
    std::string line = WithoutLineEnd(FormatReturnedLine(7, Ft(133801632001234567ull)));
    EXPECT_EQ(line, "returned\t7\t2025-01-01T00:00:00.1234567Z");
    ASSERT_TRUE(ParseReturnedLine(line, &n, &when));
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(Ticks(when), 133801632001234567ull);
    // A missing time, number 0, a time without its Z and a capital letter are each refused, by the
    // same strictness as for kept lines.
    for (const char* bad : {"returned\t7", "returned\t0\t2025-01-01T00:00:00.1234567Z",
                            "returned\t7\t2025-01-01T00:00:00.1234567", "Returned\t7\t2025-01-01T00:00:00.1234567Z"})
        EXPECT_FALSE(ParseReturnedLine(bad, &n, &when)) << bad;
}

// One reader for the keeping, the purge, the listing and the give-back.
TEST(QuarantineManifestTest, OneReadingOfEveryManifest) {
    KeptRecord a = Sample(L"E:\\a.lnk"), b = Sample(L"E:\\b.lnk"), c = Sample(L"E:\\c.lnk");
    // Two records share number 1 but differ in path, so the path in the result tells which of the
    // two lines was used.
    a.number = b.number = 1;
    c.number = 2;
    const std::string returned1 = FormatReturnedLine(1, Ft(5)), seen = FormatSeenLine(Ft(7));
    const std::string keptA = FormatKeptLine(a), keptB = FormatKeptLine(b), keptC = FormatKeptLine(c);
    struct Entry {
        std::wstring path;
        unsigned number;
        bool returned;
    };
    // A return is matched by number wherever it stands, even before its kept line, and keeping the
    // number again does not undo it. The torn line lacks just its CR LF: its fields are complete,
    // yet it does not count until it is ended. A line that does not parse is passed over, and the
    // record after it is still read.
    const struct {
        const char* name;
        std::string text;
        std::vector<Entry> entries;
        size_t seen;
    } cases[] = {
        {"a repeated number: the first line stands", keptA + keptB + keptC, {{a.path, 1, false}, {c.path, 2, false}}, 0},
        {"returned before its kept line", returned1 + keptA + keptC, {{a.path, 1, true}, {c.path, 2, false}}, 0},
        {"returned, then the number kept again", keptA + returned1 + keptB, {{a.path, 1, true}}, 0},
        {"a torn last line", keptA + keptC.substr(0, keptC.size() - 2), {{a.path, 1, false}}, 0},
        {"header, seen lines and what no record parses", std::string(kManifestHeader) + seen + "kept\t\r\n" + keptC + seen,
         {{c.path, 2, false}}, 2},
        {"nothing", "", {}, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const Manifest manifest = ParseManifest(t.text);
        // Stops the test on a wrong count, because the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(manifest.entries.size(), t.entries.size());
        for (size_t i = 0; i < t.entries.size(); ++i) {
            EXPECT_EQ(manifest.entries[i].record.path, t.entries[i].path);
            EXPECT_EQ(manifest.entries[i].record.number, t.entries[i].number);
            EXPECT_EQ(manifest.entries[i].returned, t.entries[i].returned);
        }
        EXPECT_EQ(manifest.seen.size(), t.seen);
    }
}

// A run folder's name as a run makes it, the one rule of every reader: a
// ".1" or a ".02" no run ever makes, so no one name stands for two runs.
TEST(QuarantineManifestTest, RunNamesAsARunMakesThem) {
    // The parts are checked as digits and not as a calendar date, so month 13 passes. The last two
    // parts may have up to ten digits, and the optional fourth starts at 2.
    for (const wchar_t* name : {L"20261216.154724.3120", L"20261216.154724.3120.2", L"20261216.154724.3120.10",
                                L"20261216.154724.1234567890.4294967295", L"20261331.000000.1"})
        EXPECT_TRUE(IsQuarantineRunName(name)) << testing::PrintToString(std::wstring(name));
    // Besides the suffixes .1, .0 and .02, these have an empty part, a fifth part, eleven digits,
    // no third part, a letter in the date, or a path separator that would lead on into a
    // subfolder.
    for (const wchar_t* name : {L"20261216.154724.3120.1", L"20261216.154724.3120.0", L"20261216.154724.3120.02",
                                L"20261216.154724..2", L"20261216.154724.3120.", L"20261216.154724.3120.2.3",
                                L"20261216.154724.12345678901", L"20261216.154724.3120.12345678901",
                                L"20261216.154724", L"2026121a.154724.3120", L"20261216.154724.3120\\x"})
        EXPECT_FALSE(IsQuarantineRunName(name)) << testing::PrintToString(std::wstring(name));
}

}  // namespace
