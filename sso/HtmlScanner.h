// HTML page scanner of the single-sign-on logins: turns an identity
// provider's page into plain records of its forms (attributes, inputs, links,
// buttons) or of the whole page (title and the body's inputs, links, buttons).
// Parsing is gumbo's HTML5 parser; the walks are ours.
#pragma once
#include <map>
#include <string>
#include <vector>

struct GumboInternalOutput;
struct GumboInternalNode;

// Attributes of one element: lower-case names, decoded values (UTF-8); a
// repeated name keeps its last value.
using HtmlAttributeMap = std::map<std::string, std::string>;

struct HtmlFormInfo {
    HtmlAttributeMap attributes; // the FORM's; for a whole page only "title"
    std::vector<HtmlAttributeMap> inputs;
    std::vector<HtmlAttributeMap> links;
    std::vector<HtmlAttributeMap> buttons;
};

class HtmlScanner
{
  public:
    HtmlScanner() = default;
    ~HtmlScanner();
    HtmlScanner(const HtmlScanner&) = delete;
    HtmlScanner& operator=(const HtmlScanner&) = delete;

    // Parses the page and keeps the tree until the next collection. False
    // (logged) when the tree has no html element with head and body.
    bool parse(std::string page);
    // One record per FORM found in the body, directly or inside DIV/SPAN
    // elements; releases the tree. Always 0.
    int getAllFormInfo(std::vector<HtmlFormInfo>& out);
    // At most one record for the whole page (needs a TITLE); releases the
    // tree. Always 0.
    int getAllLinkInfo(std::vector<HtmlFormInfo>& out);

  private:
    void release();
    GumboInternalOutput* output_ = nullptr;
    std::string page_; // gumbo's nodes point into the text
};
