#include "odbc/OdbcText.h"
#include "core/ConnectionStringReader.h"
#include "odbc/DSNinfo.h"
#include "odbc/OdbcError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
struct WriteCase {
    const wchar_t* text;
    SQLLEN capacity;
    LengthUnit unit;
    const char16_t* expected; // buffer contents up to the terminator
    SQLLEN fullLength;
    bool truncated;
};

// Guard units after the caller's capacity must stay untouched.
TEST(OdbcTextTest, WriteOutStringCountsUnitsTerminatesAndNeverOverruns)
{
    const WriteCase cases[] = {
        {L"Quorvane", 100, LengthUnit::Bytes, u"Quorvane", 16, false},
        {L"Quorvane", 100, LengthUnit::Chars, u"Quorvane", 8, false},
        {L"Quorvane", 8, LengthUnit::Bytes, u"Quo", 16, true}, // 4 units of room, 3 + NUL
        {L"Quorvane", 9, LengthUnit::Bytes, u"Quo", 16, true}, // odd byte count rounds down
        {L"Quorvane", 4, LengthUnit::Chars, u"Quo", 8, true},
        {L"Quorvane", 9, LengthUnit::Chars, u"Quorvane", 8, false}, // exactly fits with NUL
        {L"Quorvane", 8, LengthUnit::Chars, u"Quorvan", 8, true},
        {L"a\U0001F600b", 3, LengthUnit::Chars, u"a", 4, true}, // pair not split
        {L"a\U0001F600b", 4, LengthUnit::Chars, u"a\U0001F600", 4, true},
        {L"", 1, LengthUnit::Chars, u"", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
        std::vector<char16_t> buffer(64, u'#');
        const OutStringResult r = writeOutString(c.text, buffer.data(), c.capacity, c.unit);
        EXPECT_EQ(std::u16string(buffer.data()), std::u16string(c.expected));
        EXPECT_EQ(r.fullLength, c.fullLength);
        EXPECT_EQ(r.truncated, c.truncated);
        EXPECT_EQ(r.rc, c.truncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
        const size_t roomUnits = static_cast<size_t>(c.unit == LengthUnit::Bytes ? c.capacity / 2 : c.capacity);
        for (size_t i = roomUnits; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], u'#') << "overrun at unit " << i;
    }
}

struct NarrowWriteCase {
    const wchar_t* text;
    SQLLEN capacity;
    const char* expected; // buffer contents up to the terminator
    SQLLEN fullLength;
    bool truncated;
};

// A narrow function's output: UTF-8, capacity and length in bytes whatever
// the unit, cut before the character that does not fit whole.
TEST(OdbcTextTest, InANarrowCallTextIsUtf8CountedInBytesAndCutOnACharacter)
{
    const NarrowWriteCase cases[] = {
        {L"Quorvane", 9, "Quorvane", 8, false}, // exactly fits with NUL
        {L"Quorvane", 8, "Quorvan", 8, true},   // the buffer a W->A conversion overran
        {L"Gr\u00f6\u00dfe\u20ac", 11, "Gr\u00f6\u00dfe\u20ac", 10, false},
        {L"Gr\u00f6\u00dfe\u20ac", 10, "Gr\u00f6\u00dfe", 10, true}, // € (3 bytes) not split
        {L"Gr\u00f6\u00dfe\u20ac", 7, "Gr\u00f6\u00df", 10, true},
        {L"Gr\u00f6\u00dfe\u20ac", 4, "Gr", 10, true}, // ö not split
        {L"a\U0001F600", 5, "a", 5, true},             // four-byte character not split
        {L"a\U0001F600", 6, "a\U0001F600", 5, false},
        {L"\u00e9", 1, "", 2, true},
        {L"", 1, "", 0, false},
    };
    for (const LengthUnit unit : {LengthUnit::Bytes, LengthUnit::Chars}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
            std::vector<char> buffer(64, '#');
            OutStringResult r;
            {
                NarrowCall narrow;
                r = writeOutString(c.text, buffer.data(), c.capacity, unit);
            }
            EXPECT_EQ(std::string(buffer.data()), std::string(c.expected));
            EXPECT_EQ(r.fullLength, c.fullLength);
            EXPECT_EQ(r.truncated, c.truncated);
            EXPECT_EQ(r.rc, c.truncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
            for (size_t i = static_cast<size_t>(c.capacity); i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], '#') << "overrun at byte " << i;
        }
    }
    // The scope ends with the call: the next one writes UTF-16 again.
    EXPECT_FALSE(inNarrowCall());
    char16_t wide[4] = {};
    EXPECT_EQ(writeOutString(L"ab", wide, 4, LengthUnit::Chars).fullLength, 2);
    EXPECT_EQ(std::u16string(wide), u"ab");
}

TEST(OdbcTextTest, NullBufferReportsLengthOnlyAndZeroCapacityWritesNothing)
{
    OutStringResult r = writeOutString(L"abc", nullptr, 0, LengthUnit::Bytes);
    EXPECT_EQ(r.fullLength, 6);
    EXPECT_EQ(r.rc, SQL_SUCCESS);
    char16_t guard[2] = {u'#', u'#'};
    r = writeOutString(L"abc", guard, 0, LengthUnit::Chars);
    EXPECT_EQ(guard[0], u'#');
    EXPECT_EQ(r.fullLength, 3);
    EXPECT_EQ(r.rc, SQL_SUCCESS_WITH_INFO);
    // An empty text too: its terminator does not fit (SQL_KEYWORDS, an
    // empty list, with a buffer of 0 bytes), wide and narrow.
    for (const SQLLEN capacity : {0, 1}) {
        r = writeOutString(L"", guard, capacity, LengthUnit::Bytes);
        EXPECT_EQ(guard[0], u'#');
        EXPECT_EQ(r.fullLength, 0);
        EXPECT_EQ(r.rc, SQL_SUCCESS_WITH_INFO) << capacity;
    }
    char narrowGuard = '#';
    {
        NarrowCall narrow;
        r = writeOutString(L"", &narrowGuard, 0, LengthUnit::Bytes);
    }
    EXPECT_EQ(narrowGuard, '#');
    EXPECT_EQ(r.fullLength, 0);
    EXPECT_EQ(r.rc, SQL_SUCCESS_WITH_INFO);
    // Without a buffer only the length was asked for.
    EXPECT_EQ(writeOutString(L"", nullptr, 0, LengthUnit::Bytes).rc, SQL_SUCCESS);
}

TEST(OdbcTextTest, LengthUnitTableFollowsOdbc)
{
    EXPECT_EQ(lengthUnitOf("SQLDriverConnectW"), LengthUnit::Chars);
    EXPECT_EQ(lengthUnitOf("SQLGetDiagRecW"), LengthUnit::Chars);
    EXPECT_EQ(lengthUnitOf("SQLGetInfoW"), LengthUnit::Bytes);
    EXPECT_EQ(lengthUnitOf("SQLGetDiagFieldW"), LengthUnit::Bytes);
    EXPECT_EQ(lengthUnitOf("SQLGetConnectAttrW"), LengthUnit::Bytes);
}

TEST(OdbcTextTest, FromSqlWHonoursLengthAndNts)
{
    const SQLWCHAR text[] = {'D', 'S', 'N', 0, 'x'};
    EXPECT_EQ(fromSqlW(text, SQL_NTS), L"DSN");
    EXPECT_EQ(fromSqlW(text, 2), L"DS");
    EXPECT_EQ(fromSqlW(nullptr, 5), L"");
}

// Wide input is read strictly: a surrogate without its other half is
// refused with 22018 naming the text and the unit, never read as U+FFFD;
// whole pairs are characters.
TEST(OdbcTextTest, FromSqlWRefusesAnUnpairedSurrogate)
{
    struct Case {
        std::u16string units;
        SQLLEN length;
        const wchar_t* text; // null: refused
        const wchar_t* where;
    } cases[] = {
        {u"a\U0001D11Eb", SQL_NTS, L"a\U0001D11Eb", nullptr},
        {u"a\U0001D11Eb", 3, L"a\U0001D11E", nullptr},
        {std::u16string{u'a', char16_t(0xD800), u'b'}, SQL_NTS, nullptr, L"(U+D800) at unit 2 of 3"},
        {std::u16string{u'a', char16_t(0xDC00), u'b'}, SQL_NTS, nullptr, L"(U+DC00) at unit 2 of 3"},
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, SQL_NTS, nullptr, L"(U+DC00) at unit 1 of 2"},
        {std::u16string{u'a', char16_t(0xD800)}, SQL_NTS, nullptr, L"(U+D800) at unit 2 of 2"},
        // A counted length that ends between the halves of a pair.
        {u"a\U0001D11Eb", 2, nullptr, L"(U+D834) at unit 2 of 2"},
    };
    for (const Case& c : cases) {
        std::vector<SQLWCHAR> text(c.units.begin(), c.units.end());
        text.push_back(0);
        if (c.text) {
            EXPECT_EQ(fromSqlW(text.data(), c.length), c.text);
            continue;
        }
        try {
            fromSqlW(text.data(), c.length, L"the statement text");
            ADD_FAILURE() << "accepted: " << testing::PrintToString(c.where);
        } catch (const OdbcError& e) {
            EXPECT_EQ(e.state(), SqlState::InvalidCharacterValue);
            EXPECT_NE(e.message().find(L"the statement text is not UTF-16 text"), std::wstring::npos);
            EXPECT_NE(e.message().find(c.where), std::wstring::npos) << testing::PrintToString(e.message());
        }
    }
}

TEST(OdbcTextTest, PasswordIsMaskedWhateverItsForm)
{
    // A braced value that never ends, millions of "}}" long, is read in one
    // pass: it runs to the end of the text.
    std::wstring tooLong = L"DSN=a;UID=u;PWD={Se;cret=1};Comment={";
    tooLong.append(6000000, L'}');
    tooLong += L";SERVER=bi";
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"DSN=a;UID=u;PWD=secret", L"DSN=a;UID=u;PWD=***"},
        {L"DSN=a;pwd=secret;UID=u", L"DSN=a;pwd=***;UID=u"},
        {L"Pwd={se;cr=et};UID=u", L"Pwd=***;UID=u"},
        {L"PWD={se;cret}", L"PWD=***"},
        {L"DSN=a; PWD = secret ", L"DSN=a; PWD =***"},
        {L"PWD=a;PWD=b", L"PWD=***;PWD=***"},
        // A brace no "}" closes runs to the end, as ODBC reads it.
        {L"PWD={unterminated;UID=u", L"PWD=***"},
        {L"DSN=a;UID=u", L"DSN=a;UID=u"},
        // Every spelling of a secret keyword, the driver's or not.
        {L"DSN=a;PASSWORD=secret;UID=u", L"DSN=a;PASSWORD=***;UID=u"},
        {L"DSN=a; password = {se;cr}}et} ;UID=u", L"DSN=a; password =***;UID=u"},
        {L"Password={a;b};SSOPassword=c", L"Password=***;SSOPassword=***"},
        {L"UID=pwd;DSN=password", L"UID=pwd;DSN=password"},
        // A secret whose braces are not closed as ODBC writes them goes
        // with the text after its brace; a keyword after a brace is read.
        {L"PWD={pa;ss}word}", L"PWD=***"},
        {L"PWD={x}y;z}", L"PWD=***"},
        {L"UID={alice}PWD=Sneaky-Pw_1", L"UID={alice}PWD=***"},
        {L"UID=alice;{PWD=Sneaky-Pw_2", L"UID=alice;{PWD=***"},
        // "}}" is read as one "}" wherever it stands: this brace is never
        // closed, and the value runs to the end.
        {L"DSN=a;PWD={b}}c;d}};UID=u", L"DSN=a;PWD=***"},
        {L"DSN=a;PWD={b}}c;d}}};UID=u", L"DSN=a;PWD=***;UID=u"},
        {L"DSN=a;(PWD=x y);UID=u", L"DSN=a;(PWD=***;UID=u"},
        // A secret name the reading passes over is masked all the same.
        {L"DSN=a;SSO-Password=s3;UID=u", L"DSN=a;SSO-Password=***;UID=u"},
        // Braces and blanks in a name leave it a secret keyword.
        {L"DSN=a;{PWD}=Sneaky-Pw_3;UID=u", L"DSN=a;{PWD}=***;UID=u"},
        {L"DSN=a;{ Password }=Sneaky-Pw_4", L"DSN=a;{ Password }=***"},
        {L"DSN=a;{UID}=alice", L"DSN=a;{UID}=alice"},
        {tooLong, L"DSN=a;UID=u;PWD=***;" + tooLong.substr(tooLong.find(L"Comment"))},
    };
    for (const auto& [in, out] : cases) {
        const std::string label(in.begin(), in.begin() + std::min<size_t>(in.size(), 60));
        const std::wstring masked = maskConnectionString(in);
        EXPECT_EQ(masked, out) << label;
        // Whatever the driver itself takes as the password is not in the log.
        AttributeMap read;
        ParseConnectionAttributes(in, read);
        if (read.count(KW_PWD) && !read[KW_PWD].empty()) {
            EXPECT_EQ(masked.find(read[KW_PWD]), std::wstring::npos) << label;
        }
    }
}

} // namespace
