// The HTML reader of the single-sign-on pages, shared by the sign-on's page
// scanner (sso/HtmlScanner.h) and the log masking (core/SecretMasking.h):
// gumbo's HTML5 parser, which reads tags as a browser does (values without
// quotes or in single quotes, character references, any attribute order,
// any case), so what the sign-on reads from a page the masking finds too.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct GumboInternalOutput;

// The page's tree (the text must outlive it), or null; free it with
// releaseHtmlPage.
GumboInternalOutput* parseHtmlPage(const std::string& page);
void releaseHtmlPage(GumboInternalOutput* output);

// One attribute value of an element, and where it stands in the page.
struct HtmlAttributeText {
    std::string element; // lower-case tag name
    std::string name;    // lower-case attribute name
    std::string value;   // decoded (UTF-8)
    size_t at = 0;       // the value as written (quotes included): its first byte
    size_t length = 0;   // and its length in bytes
};

// Every attribute written with a value, of every element of the page, in the
// order of the page.
std::vector<HtmlAttributeText> readHtmlAttributes(const std::string& page);
