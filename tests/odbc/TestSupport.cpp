/*
 * Gives tests a throwaway folder, runs shell commands with their output captured, and looks for a
 * secret in text or files under its different encodings. runCommand feeds standard input from a
 * file in a TempDir that lasts as long as the call. namedForms builds the one ordered list of
 * encodings: secretForms returns its bytes, and secretFormIn returns the name of the first entry
 * found. filesHolding reads each regular file below a folder whole and passes it to secretFormIn.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir()
{
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and path_ may be taken
    // only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "qvodbc.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace
{
// Inside single quotes the shell leaves every character but the quote itself alone. A quote
// therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
} // namespace

CommandResult runCommand(const std::string& command, const std::map<std::string, std::string>& env,
                         const std::string& input, int timeoutSeconds)
{
    // Destroyed on return, after pclose, so the input file exists for as long as the command runs.
    TempDir dir;
    const auto inputFile = dir.path() / "stdin";
    writeFile(inputFile, input);
    std::string line = "env";
    for (const auto& [k, v] : env)
        line += " " + k + "=" + shellQuote(v);
    // With A=1 the line reads: env A='1' timeout 60 command < '/tmp/.../stdin' 2>&1. The values
    // and the input path are quoted, but the command and the variable names are not, so the shell
    // still splits and expands the command's own text.
    line +=
        " timeout " + std::to_string(timeoutSeconds) + " " + command + " < " + shellQuote(inputFile.string()) + " 2>&1";
    CommandResult result;
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    // Reads to end of file before pclose, so a command with much output cannot block on a full
    // pipe while it is being waited for.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    // A shell ended by a signal gives -1, the same as a popen that failed. When the time runs out,
    // timeout itself exits with 124.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    // Continues after the whole match, so overlapping occurrences count once: "aa" is found twice
    // in "aaaa". The searched text must not be empty, as its length is what moves the search on.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++count;
    return count;
}

// A loopback port nothing listens on (bound, read, released).
int unusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    int port = 0;
    // The port in the zeroed address is 0, which asks the system to pick a free one; getsockname
    // then tells which. If either call fails the result is 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

namespace
{

std::string base64(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "Man" gives "TWFu". One
    // or two bytes left over are dropped.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out += alphabet[(v >> shift) & 63];
    }
    return out; // whole groups only: the tail depends on what follows
}

// The named forms of a secret, in the order secretForms lists them.
std::vector<std::pair<std::string, std::string>> namedForms(const std::string& secret)
{
    // The order decides which name secretFormIn reports: a secret of plain letters has the same
    // bytes as its XML, URL and JSON forms, and is reported as "plain".
    std::vector<std::pair<std::string, std::string>> forms = {{"plain", secret}};
    std::u16string wide;
    std::string latin1;
    bool latin1Fits = true;
    for (size_t i = 0; i < secret.size();) {
        // UTF-8 to code points (the secrets of the tests are valid UTF-8).
        const unsigned char b = static_cast<unsigned char>(secret[i]);
        // The lead byte gives the sequence length, and 0x7F >> length masks off its marker bits.
        // For C3 A9 the length is 2, C3 & 1F is 3, and (3 << 6) | 29 hex gives E9.
        const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? b : b & (0x7F >> length);
        for (int k = 1; k < length && i + k < secret.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(secret[i + k]) & 0x3F);
        i += length;
        if (c >= 0x10000) {
            // Code points past the 16-bit range become a surrogate pair. U+1F600 less 10000 hex is
            // F600; its top bits give D83D and its low ten bits DE00.
            wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<char16_t>(c);
        }
        // One code point past FF rules the Latin-1 form out for good; the cut bytes collected in
        // latin1 are then not used.
        latin1Fits = latin1Fits && c < 0x100;
        latin1 += static_cast<char>(c);
    }
    // The bytes are in the machine's own order, with no byte order mark.
    forms.emplace_back("UTF-16", std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2));
    if (latin1Fits)
        forms.emplace_back("Latin-1", latin1);
    std::string xml, driverXml, url, json;
    // Works byte by byte: a multi-byte character passes unchanged into XML and JSON, while the URL
    // form escapes each of its bytes, as in %C3%A9.
    for (char c : secret) {
        const unsigned char b = static_cast<unsigned char>(c);
        switch (c) {
        case '&':
            xml += "&amp;";
            driverXml += "&amp;";
            break;
        case '<':
            xml += "&lt;";
            driverXml += "&lt;";
            break;
        case '>':
            xml += "&gt;";
            driverXml += "&gt;";
            break;
        case '"':
            xml += "&quot;";
            driverXml += c;
            break;
        case '\'':
            xml += "&apos;";
            driverXml += c;
            break;
        default:
            xml += c;
            driverXml += c;
        }
        if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
            url += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            url += hex;
        }
        if (c == '"' || c == '\\')
            json += '\\';
        json += c;
    }
    forms.emplace_back("XML", xml);
    forms.emplace_back("driver's XML", driverXml);
    // Characters past ASCII as numeric references, decimal and hexadecimal.
    if (std::any_of(secret.begin(), secret.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        // Both keep ASCII as it is and write other characters by code point: C3 A9 becomes &#233;
        // in one and &#xE9; in the other.
        std::string decimal, hex;
        for (size_t i = 0; i < secret.size();) {
            const unsigned char b = static_cast<unsigned char>(secret[i]);
            const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            unsigned long c = length == 1 ? b : b & (0x7F >> length);
            for (int k = 1; k < length && i + k < secret.size(); ++k)
                c = (c << 6) | (static_cast<unsigned char>(secret[i + k]) & 0x3F);
            if (length == 1) {
                decimal += secret[i];
                hex += secret[i];
            } else {
                decimal += "&#" + std::to_string(c) + ";";
                char ref[16];
                std::snprintf(ref, sizeof ref, "&#x%lX;", c);
                hex += ref;
            }
            i += static_cast<size_t>(length);
        }
        forms.emplace_back("XML decimal references", decimal);
        forms.emplace_back("XML hex references", hex);
    }
    forms.emplace_back("URL-encoded", url);
    forms.emplace_back("JSON", json);
    // Base64 at each alignment: the groups that hold only the secret's bytes.
    for (size_t pad = 0; pad < 3; ++pad) {
        // Leading filler bytes shift the secret to each position within a three-byte group. The
        // first four characters then mix in filler and are cut off, and base64 has already dropped
        // the incomplete tail.
        const std::string encoded = base64(std::string(pad, '\0') + secret);
        const std::string stable = pad == 0 ? encoded : encoded.size() > 4 ? encoded.substr(4) : std::string();
        // Eight characters stand for six bytes of the secret. The secret must have at least 6, 8
        // or 7 bytes for a pad of 0, 1 or 2 to give a form.
        if (stable.size() >= 8)
            forms.emplace_back("base64", stable);
    }
    return forms;
}

} // namespace

std::vector<std::string> secretForms(const std::string& secret)
{
    std::vector<std::string> out;
    for (auto& [name, bytes] : namedForms(secret))
        out.push_back(bytes);
    return out;
}

std::string secretFormIn(const std::string& text, const std::string& secret)
{
    // An empty form would be found in every text, so it is skipped; an empty secret is thus never
    // reported.
    for (const auto& [name, bytes] : namedForms(secret))
        if (!bytes.empty() && text.find(bytes) != std::string::npos)
            return name;
    return std::string();
}

std::vector<std::string> filesHolding(const std::filesystem::path& folder, const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        // Here text is the secret to look for. Every form has a name, so an empty result can only
        // mean that nothing was found.
        const std::string form = secretFormIn(readFile(entry.path()), text);
        if (!form.empty())
            found.push_back(entry.path().string() + " (" + form + ")");
    }
    return found;
}
