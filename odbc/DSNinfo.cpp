/*
 * Gathers a data source's settings from connection strings and ODBC.INI, checks them, and writes
 * them back as either. Values from both places are merged by keyword id into one attribute map,
 * from which the named fields are then rewritten, so a field set by hand lasts through a load only
 * if the map agrees. On a connect the string is read first, the stored section fills the gaps, and
 * the string's values are laid on top again. Saving trims and checks all the keys to be written
 * before the store is touched.
 */
#include "odbc/DSNinfo.h"

#include "core/ConnectionStringReader.h"
#include "core/CurlSupport.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "odbc/ServerAddress.h"
#include "sso/KSsso.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

// Braces are added only where the bare value would be misread: with a ";" in it, a "{" at its
// start, or a blank at either end. Inside them each "}" is doubled, so a;b} becomes {a;b}}}, while
// a}b stays bare. The test for an empty value comes first because front() and back() need a
// character.
std::wstring connectionValue(const std::wstring& value)
{
    auto blank = [](wchar_t c) {
        return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
    };
    if (value.find(L';') == std::wstring::npos &&
        (value.empty() || (value.front() != L'{' && !blank(value.front()) && !blank(value.back()))))
        return value;
    std::wstring out = L"{";
    for (wchar_t c : value) {
        out += c;
        if (c == L'}')
            out += L'}';
    }
    return out + L"}";
}

namespace
{
// Indexed by keyword id, so the order must be that of the KW_ constants; an id without a name
// would leave a null pointer for keywordId to compare. The order also carries meaning: loops from
// KW_DRIVER to KW_SCHEMAS cover the stored keys that are read, and those ending at
// KW_INCLUDEMYFOLDERREPORTS cover the ones written, which leaves out PWD and Schemas.
const wchar_t* const kKeywordNames[KW_COUNT] = {
    L"DSN",
    L"Locale",
    L"Driver",
    L"DESCRIPTION",
    L"UseSSO",
    L"SSOProvider",
    L"ShowReports",
    L"SERVER",
    L"PORT",
    L"UID",
    L"IncludeMyFolderReports",
    L"PWD",
    L"Schemas",
};

int keywordId(const std::wstring& keyword)
{
    for (int id = 0; id < KW_COUNT; ++id) {
        if (boost::algorithm::iequals(keyword, kKeywordNames[id]))
            return id;
    }
    return -1;
}

} // namespace

const wchar_t* dsnKeywordName(int id)
{
    // Any id outside the table, the -1 of an unknown keyword included, gives an empty name.
    return id >= 0 && id < KW_COUNT ? kKeywordNames[id] : L"";
}

bool DSNConnectionInfo::useSsoOn() const
{
    // Only "Yes", in any case, turns it on; an empty value or any other text means off.
    return boost::algorithm::iequals(UseSSO, L"Yes");
}
bool DSNConnectionInfo::showReportsOn() const
{
    return boost::algorithm::iequals(ShowReports, L"Yes");
}

namespace
{
// A keyword as a message names it.
std::wstring keywordLabel(const std::wstring& keyword)
{
    return keyword.empty() ? std::wstring(L"an attribute without a keyword") : keyword;
}

// A value shown in a message: cut when long.
std::wstring shownValue(const std::wstring& value)
{
    // Masked before the cut: no cut leaves the start of a secret behind.
    const std::wstring masked = maskAddressSecretsForText(value);
    // A masked value of 41 characters is shown as its first 40 and "...", one of 40 in full.
    return masked.size() > 40 ? masked.substr(0, 40) + L"..." : masked;
}
} // namespace

// Reads on after a problem, so the attributes hold every usable item even when a refusal is set.
// The caller has to look at the refusal itself before relying on them.
ConnectionStringReading readConnectionString(const std::wstring& text, bool productDsnKeyword)
{
    // The same reading the log's masking uses (core/ConnectionStringReader.h).
    const ConnectionAttributes read = readConnectionAttributes(text);
    ConnectionStringReading out;
    auto refuse = [&out](const std::wstring& reason) {
        // The first problem found is the one reported; later ones do not replace it.
        if (out.refusal.empty())
            out.refusal = L"The connection string cannot be used: " + reason;
    };
    // Which of DSN and DRIVER came first (-1 none yet).
    int selector = -1;
    for (const ConnectionAttribute& item : read.items) {
        const std::wstring label = keywordLabel(item.keyword);
        switch (item.problem) {
        case ConnectionAttribute::Problem::Unclosed:
            refuse(L"the value of " + label +
                   L" opens with \"{\" and no \"}\" closes it (a \"}\" inside braces is written \"}}\")");
            continue;
        case ConnectionAttribute::Problem::TextAfterBrace:
            refuse(L"text follows the \"}\" that closes the value of " + label +
                   L" before the next \";\" (a \"}\" inside braces is written \"}}\")");
            continue;
        case ConnectionAttribute::Problem::None:
            break;
        }
        // Comes after the switch, so a badly closed value is refused even when it has no keyword,
        // while a well-formed item without one is passed over.
        if (item.keyword.empty())
            continue;
        int id = keywordId(item.keyword);
        // This keyword fills the data source name too, but takes no part in the contest between
        // DSN and DRIVER below.
        const bool productDsn = productDsnKeyword && boost::algorithm::iequals(item.keyword, L"QVN-DSN");
        if (productDsn)
            id = KW_DSN;
        // Unknown keywords are ignored before the test for a value, so one without "=" does not
        // refuse the string.
        if (id < 0)
            continue;
        if (!item.hasValue) {
            refuse(item.keyword + L" has no \"=\" and no value");
            continue;
        }
        if (!productDsn && (id == KW_DSN || id == KW_DRIVER)) {
            if (selector < 0)
                selector = id;
            // "DSN=a;DRIVER=b" keeps the data source and drops the driver; with the two swapped it
            // is the other way round. The dropped one is only logged, not refused.
            if (selector != id) {
                KSLOG(TL_INFO, L"ParseConnectionAttributes: %ws is not read: %ws comes first", item.keyword,
                      dsnKeywordName(selector));
                continue;
            }
        }
        // Yes/No values can be judged on their own. Port and provider wait for valueProblem, when
        // the fields are filled: whether the provider matters depends on UseSSO, which may come
        // from the data source.
        if (id == KW_USESSO || id == KW_SHOWREPORTS || id == KW_INCLUDEMYFOLDERREPORTS) {
            const std::wstring problem = keywordValueProblem(id, item.value);
            if (!problem.empty()) {
                refuse(item.keyword + L" is \"" + shownValue(item.value) + L"\"; " + problem);
                continue;
            }
        }
        out.attributes[id] = item.value;
    }
    return out;
}

std::wstring keywordValueProblem(int id, const std::wstring& value, bool singleSignOn)
{
    // An empty result means the value is acceptable, and an unset value is acceptable for every
    // keyword. The texts below are worded to follow a phrase such as PORT is "x"; in the caller's
    // message.
    if (value.empty())
        return std::wstring();
    switch (id) {
    case KW_USESSO:
    case KW_SHOWREPORTS:
    case KW_INCLUDEMYFOLDERREPORTS:
        if (boost::algorithm::iequals(value, L"Yes") || boost::algorithm::iequals(value, L"No"))
            return std::wstring();
        return L"it takes Yes or No";
    case KW_PORT: {
        // Blanks around it are not part of the number (the connect trims them).
        const size_t first = value.find_first_not_of(L" \t");
        const size_t last = value.find_last_not_of(L" \t");
        // " 8080 " passes as 8080. A value of blanks alone passes as well, like an empty one.
        if (first == std::wstring::npos || isPortNumber(value.substr(first, last - first + 1)))
            return std::wstring();
        return L"it takes a port number (1-65535)";
    }
    case KW_SSOPROVIDER: {
        // With single sign-on off, whatever provider is named is not judged.
        if (!singleSignOn)
            return std::wstring();
        std::wstring names;
        for (int code = 0; code < ssoProviderCount(); ++code) {
            const std::wstring name = ssoProviderNameFromCode(code);
            const bool works = ssoProviderWorksHere(code);
            // The list of names grows while the search runs and is used only if no provider
            // matches. A known provider that cannot work here gets its own refusal instead of the
            // list.
            if (boost::algorithm::iequals(value, name))
                return works ? std::wstring() : ssoProviderRefusal(code);
            if (works)
                names += (names.empty() ? L"\"" : L", \"") + name + L"\"";
        }
        return L"it takes the name of a single sign-on provider: " + names;
    }
    default:
        return std::wstring();
    }
}

bool ssoProviderWorksHere(int code)
{
    // Native authentication needs Kerberos (SPNEGO) negotiation, which the
    // SOAP transport does not do on this platform: every logon would fail.
    return code != SSO_WINDOWS_NATIVE;
}

std::wstring ssoProviderRefusal(int code)
{
    // A provider that works gives an empty text, so the result can be used directly as a test.
    if (ssoProviderWorksHere(code))
        return std::wstring();
    return std::wstring(L"the provider \"") + ssoProviderNameFromCode(code) +
           L"\" cannot work on this platform: it needs Kerberos (SPNEGO) negotiation, which the driver does not do "
           L"here; choose another provider or turn single sign-on off";
}

// Adds to the caller's map: keywords in the text replace their entries, all others stay. Only the
// attributes are taken over; a caller that needs the refusal calls readConnectionString.
void ParseConnectionAttributes(const std::wstring& text, AttributeMap& attributes)
{
    for (const auto& [id, value] : readConnectionString(text).attributes)
        attributes[id] = value;
}

DSNinfo::DSNinfo(DsnStore& store) : store_(store) {}

// Hands out the field itself, so callers read, trim and assign through it. Ids without a field of
// their own share the reserved one, which lets loops over id ranges run without a special case.
std::wstring& DSNinfo::fieldOf(int id)
{
    switch (id) {
    case KW_DSN:
        return DSN;
    case KW_DRIVER:
        return Driver;
    case KW_DESCRIPTION:
        return DESCRIPTION;
    case KW_USESSO:
        return UseSSO;
    case KW_SSOPROVIDER:
        return SSOProvider;
    case KW_SHOWREPORTS:
        return ShowReports;
    case KW_SERVER:
        return SERVER;
    case KW_PORT:
        return PORT;
    case KW_UID:
        return UID;
    case KW_INCLUDEMYFOLDERREPORTS:
        return IncludeMyFolderReports;
    case KW_PWD:
        return PWD;
    case KW_SCHEMAS:
        return Schemas;
    default:
        return reserved1; // Locale: accepted and dropped
    }
}

std::wstring DSNinfo::getAttribute(int id) const
{
    // A missing attribute and an empty one look the same here. getAttributeInto keeps them apart
    // by leaving the caller's field alone when the attribute is missing.
    auto it = attributes_.find(id);
    return it == attributes_.end() ? std::wstring() : it->second;
}

void DSNinfo::getAttributeInto(int id, std::wstring& field) const
{
    auto it = attributes_.find(id);
    if (it != attributes_.end())
        field = it->second;
}

void DSNinfo::setAttributes(const std::wstring* driverName, const std::wstring& attributeText)
{
    setAttributes(driverName, readConnectionString(attributeText).attributes);
}

void DSNinfo::setAttributes(const std::wstring* driverName, const AttributeMap& read)
{
    // Merges into what earlier calls left, so attributes not named this time keep their values.
    for (const auto& [id, value] : read)
        attributes_[id] = value;
    applyAttributes(driverName);
}

void DSNinfo::applyAttributes(const std::wstring* driverName)
{
    // A driver name passed in wins over the attribute but is not put into the map, so a later run
    // without it goes back to the attribute.
    Driver = driverName ? *driverName : getAttribute(KW_DRIVER);
    // Every field is rewritten, and one without an attribute becomes empty.
    for (int id : {KW_DSN, KW_DESCRIPTION, KW_SERVER, KW_PORT, KW_UID, KW_PWD, KW_USESSO, KW_SSOPROVIDER,
                   KW_SHOWREPORTS, KW_SCHEMAS, KW_INCLUDEMYFOLDERREPORTS})
        fieldOf(id) = getAttribute(id);
    // Filling a blank server or port from ODBC.INI is a best effort: a data
    // source without its own section, or without the key, leaves the field
    // empty, and the connect then refuses the missing server or port by name.
    std::wstring error;
    // Looked up only when a user is given. loadKeyFromIni ends in mergeStored, which calls this
    // method again, so a found server rewrites all the fields and may bring in the port as well.
    if (SERVER.empty() && !UID.empty()) {
        (void)loadKeyFromIni(KW_SERVER, error);
        KSLOG(TL_INFO, L"Server name added to connStr: %ws", SERVER);
    }
    if (PORT.empty() && !UID.empty()) {
        (void)loadKeyFromIni(KW_PORT, error);
        KSLOG(TL_INFO, L"Port Number added to connStr: %ws", PORT);
    }
}

// Stored values replace those already in the map. A caller that wants to protect a value has to
// leave its key out, as iniKeys does with its skip map.
void DSNinfo::mergeStored(const AttributeMap& stored)
{
    // Stored values are taken as they are: they never pass through a
    // connection string, whose braces and separators they may hold.
    for (const auto& [id, value] : stored)
        attributes_[id] = value;
    applyAttributes(nullptr);
}

// Reads the section named by the DSN field, which must be set first. The result is empty when the
// store gives no keys or, if only this driver's sections are wanted, when the Driver key names
// another one; a missing Driver key is judged as an empty name.
std::optional<DsnStore::Values> DSNinfo::storedKeys(bool thisDriversOnly)
{
    std::vector<std::wstring> names;
    // DSN is not among the keys asked for: it is the section's name, not an entry in it.
    for (int id = KW_DRIVER; id <= KW_SCHEMAS; ++id)
        names.emplace_back(dsnKeywordName(id));
    std::optional<DsnStore::Values> stored = store_.readKeys(DSN, names);
    if (stored && thisDriversOnly) {
        const auto driver = stored->find(dsnKeywordName(KW_DRIVER));
        const std::wstring owner = driver == stored->end() ? std::wstring() : driver->second;
        if (!isThisDriver(owner)) {
            KSLOG(TL_ERROR, L"DSNinfo: %ws", otherDriverDsnText(DSN, owner));
            return std::nullopt;
        }
    }
    return stored;
}

AttributeMap DSNinfo::iniKeys(const DsnStore::Values& read, std::wstring& error, const AttributeMap* skip)
{
    AttributeMap stored;
    // Puts the name into the map as well. Without it, the merge that follows would rewrite the DSN
    // field from the map and could blank a name set only in the field.
    stored[KW_DSN] = DSN;
    for (int id = KW_DRIVER; id <= KW_SCHEMAS; ++id) {
        const auto value = read.find(dsnKeywordName(id));
        if (value == read.end()) {
            // A missing key leaves a note in error but does not stop the loop; the callers still
            // merge what was found and return 0. An error text alone is therefore no sign of
            // failure.
            error = L"Unable to load DSN keys";
            continue;
        }
        if (!skip || !skip->count(id))
            stored[id] = value->second;
    }
    return stored;
}

// Returns -1 only when the section cannot be used. A section without the key returns 0 with error
// set and leaves the fields unchanged.
int DSNinfo::loadKeyFromIni(int id, std::wstring& error)
{
    const std::optional<DsnStore::Values> stored = storedKeys(true);
    if (!stored) {
        error = L"Unable to load DSN keys";
        return -1;
    }
    const auto value = stored->find(dsnKeywordName(id));
    if (value == stored->end()) {
        error = L"Unable to load DSN keys";
        return 0;
    }
    mergeStored({{id, value->second}});
    return 0;
}

int DSNinfo::loadMissingKeysFromIni(std::wstring& error, const AttributeMap& given)
{
    const std::optional<DsnStore::Values> stored = storedKeys(true);
    if (!stored) {
        error = L"Unable to load DSN keys";
        return -1;
    }
    // Keys in given are held back from the merge, so a value the caller already has survives the
    // stored one.
    mergeStored(iniKeys(*stored, error, &given));
    return 0;
}

void DSNinfo::loadFromConnectionString(const std::wstring& connectionString)
{
    loadFromConnectionString(readConnectionString(connectionString).attributes);
}

void DSNinfo::loadFromConnectionString(const AttributeMap& read)
{
    for (const auto& [id, value] : read)
        attributes_[id] = value;
    // Driver and DSN are set ahead of the other fields because the lookup in ODBC.INI goes by the
    // DSN field.
    Driver = getAttribute(KW_DRIVER);
    DSN = getAttribute(KW_DSN);
    std::wstring error;
    // A copy, because the load below adds stored values to attributes_, and afterwards the two
    // sources could no longer be told apart.
    const AttributeMap given = attributes_;
    // A connection string without a data source of this driver has no
    // section to fill from: what it gives is all there is, and the connect
    // refuses what is missing by name.
    (void)loadMissingKeysFromIni(error, given);
    // A keyword given in the connection string wins over ODBC.INI.
    for (int id : {KW_DESCRIPTION, KW_SERVER, KW_PORT, KW_UID, KW_PWD, KW_USESSO, KW_SSOPROVIDER, KW_SHOWREPORTS,
                   KW_SCHEMAS, KW_INCLUDEMYFOLDERREPORTS}) {
        // With "DSN=a;PORT=8080" and a section holding SERVER=h and PORT=1, the result is server h
        // and port 8080. When there is no usable section, the load returns before filling any
        // field, and this loop alone carries the given values into them.
        auto it = given.find(id);
        if (it != given.end()) {
            attributes_[id] = it->second;
            fieldOf(id) = it->second;
        }
    }
}

int DSNinfo::LoadDSNinfo(std::wstring& error)
{
    // Reads the section whichever driver it belongs to, unlike the loads made for a connect.
    const std::optional<DsnStore::Values> stored = storedKeys(false);
    if (!stored) {
        error = L"Provided Data Source name does not exist.";
        KSLOG(TL_ERROR, L"LoadDSNinfo - Unable to load given DSN key");
        return -1;
    }
    // Nothing is skipped, so stored values replace all that was set before for the same keys.
    mergeStored(iniKeys(*stored, error, nullptr));
    return 0;
}

// Checks the merged fields and returns the first problem, or an empty text. It has to run after
// the loads, since both UseSSO and the value at fault may come from the data source.
std::wstring DSNinfo::valueProblem(const AttributeMap& given, bool connecting)
{
    const bool singleSignOn = useSsoOn();
    for (int id : {KW_USESSO, KW_SSOPROVIDER, KW_SHOWREPORTS, KW_INCLUDEMYFOLDERREPORTS, KW_PORT}) {
        const std::wstring& value = fieldOf(id);
        const std::wstring problem = keywordValueProblem(id, value, singleSignOn);
        if (problem.empty())
            continue;
        const std::wstring key = dsnKeywordName(id);
        const auto it = given.find(id);
        // The connection string is blamed only if it gave the keyword and the field still holds
        // that very value. Otherwise the message points to the data source and its file, or to
        // "odbc.ini" when the store names no file.
        if (it != given.end() && it->second == value)
            return L"The connection string cannot be used: " + key + L" is \"" + shownValue(value) + L"\"; " + problem;
        const std::wstring file = store_.fileOf(DSN);
        std::wstring text = key + L" is \"" + shownValue(value) + L"\" in the data source \"" + DSN + L"\" (" +
                            (file.empty() ? std::wstring(L"odbc.ini") : file) + L"); " + problem;
        if (connecting)
            text += L". Correct it there, or give " + key +
                    L"= in the connection string, which takes the place of the data source's value";
        return text;
    }
    return std::wstring();
}

// Trims the fields in place before checking them, so they stay trimmed even when the save is
// refused. The names of the changed keys stay in trimmedKeys_, under the caller's labels where it
// gave some.
int DSNinfo::checkForIni(std::wstring& error, const KeyLabels* labels)
{
    auto labelOf = [labels](int id) {
        const std::wstring key = dsnKeywordName(id);
        if (!labels || !labels->count(id))
            return key;
        return labels->at(id) + L" (" + key + L" in odbc.ini)";
    };
    trimmedKeys_.clear();
    // An update of named keys checks those alone: the name is the stored one.
    if (!updateOnly_ && trimIniBlanks(DSN))
        trimmedKeys_.push_back(labels && labels->count(KW_DSN) ? labels->at(KW_DSN) : std::wstring(L"DSN"));
    for (int id = KW_DRIVER; id <= KW_INCLUDEMYFOLDERREPORTS; ++id) {
        // saves is asked first, so an update of a few keys leaves the blanks in all the other
        // fields alone.
        if (saves(id) && trimIniBlanks(fieldOf(id)))
            trimmedKeys_.push_back(labels && labels->count(id) ? labels->at(id) : std::wstring(dsnKeywordName(id)));
    }
    for (const std::wstring& key : trimmedKeys_)
        KSLOG(TL_WARN, L"SaveDSNinfo - the blanks around %ws were removed; odbc.ini does not keep them", key);
    error = updateOnly_ ? std::wstring() : dsnNameRefusal(DSN);
    // Stops at the first refusal, so error names a single key.
    for (int id = KW_DRIVER; error.empty() && id <= KW_INCLUDEMYFOLDERREPORTS; ++id) {
        if (saves(id))
            error = iniValueRefusal(dsnKeywordName(id), fieldOf(id), labelOf(id));
    }
    // An empty port may be saved. No blanks need to be allowed for here, because the field was
    // trimmed above.
    if (error.empty() && saves(KW_PORT) && !PORT.empty() && !isPortNumber(PORT))
        error = labelOf(KW_PORT) + L" is \"" + PORT + L"\", not a port number (1-65535)";
    if (error.empty())
        return 0;
    error += L"; nothing was written.";
    KSLOG(TL_ERROR, L"SaveDSNinfo - [%ws]", error);
    return -1;
}

int DSNinfo::SaveDSNinfo(std::wstring& error, const KeyLabels* labels)
{
    // Any other request writes nothing and counts as success.
    if (request_ != DSN_REQ_ADD && request_ != DSN_REQ_CONFIG)
        return 0;
    if (checkForIni(error, labels) != 0)
        return -1;
    // Another driver's data source of the same name is not ours to change.
    std::wstring owner;
    // Must follow the check above: the name is trimmed there, and the owner has to be looked up
    // under the name that will be written.
    if (dsnOwner(store_, DSN, &owner) == DsnOwner::OtherDriver) {
        error = otherDriverDsnText(DSN, owner);
        KSLOG(TL_ERROR, L"SaveDSNinfo - [%ws]", error);
        return -1;
    }
    // The installer's own reason, when it gives one, follows the text.
    auto installerReason = [this]() {
        // The store is asked when the lambda runs, not when it is made, so the reason belongs to
        // the write that has just failed.
        const std::wstring reason = store_.lastError();
        return reason.empty() ? std::wstring() : L" (" + reason + L")";
    };
    // One change of the file: Driver first, then the other keys; PWD and
    // Schemas are never written.
    // A data source that is there already gains no key that would only say
    // what its absence says (empty, or "No" for a Yes/No key).
    const bool existing = store_.sectionExists(DSN);
    DsnStore::KeyValues keys;
    for (int id = KW_DRIVER; id <= KW_INCLUDEMYFOLDERREPORTS; ++id) {
        if (!saves(id))
            continue;
        const std::wstring& value = fieldOf(id);
        const bool yesNo = id == KW_USESSO || id == KW_SHOWREPORTS || id == KW_INCLUDEMYFOLDERREPORTS;
        // "No" for UseSSO is left out when the existing section has no such key, but written when
        // it holds "Yes", since leaving it out would keep the old setting. A new section gets
        // every key, the empty ones too.
        if (existing && (value.empty() || (yesNo && boost::algorithm::iequals(value, L"No"))) &&
            store_.readKey(DSN, dsnKeywordName(id)).empty())
            continue;
        keys.emplace_back(dsnKeywordName(id), value);
    }
    // An update takes precedence over create-only when both are set.
    const DsnStore::Write mode =
        updateOnly_ ? DsnStore::Write::Update : (createOnly_ ? DsnStore::Write::Create : DsnStore::Write::Any);
    // The test for an empty name matters for updates, whose name checkForIni does not look at. It
    // comes first, so the store is not called without a section to write.
    if (DSN.empty() || !store_.updateDsn(DSN, keys, mode)) {
        error = (updateOnly_ ? L"Unable to update Data Source" : L"Unable to create Data Source") + installerReason();
        KSLOG(TL_ERROR, L"SaveDSNinfo - [%ws]", error);
        return -1;
    }
    return 0;
}

bool DSNinfo::saves(int id) const
{
    // A full save covers every key; an update covers only the ids listed in onlyKeys_, so an empty
    // list saves none.
    return !updateOnly_ || std::find(onlyKeys_.begin(), onlyKeys_.end(), id) != onlyKeys_.end();
}

// Builds the string from another set of fields when one is given, else from its own. Empty fields
// are left out entirely, and connectionValue quotes the rest, so a password c;d appears as
// PWD={c;d}. The result contains that password in plain text.
std::wstring DSNinfo::buildConnectionString(const DSNConnectionInfo* other) const
{
    const DSNConnectionInfo& r = other ? *other : static_cast<const DSNConnectionInfo&>(*this);
    // SERVER's user information is never used (the user and password are
    // UID and PWD): the string handed back to the application, and the data
    // source a dialog saves, hold none.
    const std::wstring server = kscurl::withoutUserInfo(r.SERVER);
    const std::pair<const wchar_t*, const std::wstring*> items[] = {
        {L"DSN", &r.DSN},
        {L"Driver", &r.Driver},
        {L"DESCRIPTION", &r.DESCRIPTION},
        {L"UseSSO", &r.UseSSO},
        {L"SSOProvider", &r.SSOProvider},
        {L"ShowReports", &r.ShowReports},
        {L"SERVER", &server},
        {L"PORT", &r.PORT},
        {L"UID", &r.UID},
        {L"Schemas", &r.Schemas},
        {L"IncludeMyFolderReports", &r.IncludeMyFolderReports},
        // The password as given: braces around it are its own, never taken
        // for the string's quoting.
        {L"PWD", &r.PWD},
    };
    std::wstring out;
    for (const auto& item : items) {
        if (item.second->empty())
            continue;
        // The separator goes before every item but the first one written, so skipped fields leave
        // no stray ";" behind.
        if (!out.empty())
            out += L";";
        out += std::wstring(item.first) + L"=" + connectionValue(*item.second);
    }
    return out;
}
