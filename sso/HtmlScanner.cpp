/*
 * Walks a gumbo parse tree and copies what it finds into HtmlFormInfo records. A scan has two
 * calls: parse() stores the text and its tree in the object, then one of the two collectors walks
 * the tree, appends to the caller's vector and releases it. A second collection therefore needs a
 * new parse(). The records hold string copies, so they outlive the tree. The collectors return 0
 * on failure too, so callers must look at what was added to the vector.
 */
#include "sso/HtmlScanner.h"

#include "core/HtmlPage.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <gumbo.h>

namespace
{

bool isElement(const GumboNode* node)
{
    return node && node->type == GUMBO_NODE_ELEMENT;
}

bool isTag(const GumboNode* node, GumboTag tag)
{
    return isElement(node) && node->v.element.tag == tag;
}

// An html element with at least head and body.
bool isHtmlRoot(const GumboNode* root)
{
    // Only the number of children is tested, not their tags, so callers still look up head and
    // body by tag and handle null.
    return isElement(root) && root->v.element.children.length > 1;
}

// The caller must pass an element node and an index below its child count; neither is checked
// here.
const GumboNode* child(const GumboNode* node, unsigned i)
{
    return static_cast<const GumboNode*>(node->v.element.children.data[i]);
}

HtmlAttributeMap attributesOf(const GumboNode* node)
{
    // Reads the element part of the node unchecked, so it must only get elements. Names and values
    // are copied into the map, which keeps the result valid after the tree is released.
    HtmlAttributeMap map;
    const GumboVector& attrs = node->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        map[a->name] = a->value;
    }
    return map;
}

// Looks at direct children only, never deeper, and accepts a null or non-element node by returning
// null.
const GumboNode* firstChildWithTag(const GumboNode* node, GumboTag tag)
{
    if (!isElement(node))
        return nullptr;
    for (unsigned i = 0; i < node->v.element.children.length; ++i)
        if (isTag(child(node, i), tag))
            return child(node, i);
    return nullptr;
}

// Null is possible even under a good root, for example when a frameset page has no BODY, so
// callers must check.
const GumboNode* findBodyNode(const GumboNode* root)
{
    if (!isHtmlRoot(root)) {
        KSLOG(TL_INFO, L"findBodyNode:: Unable to find HTML node elements");
        return nullptr;
    }
    return firstChildWithTag(root, GUMBO_TAG_BODY);
}

std::wstring textForLog(const char* text)
{
    return utf8ToWideLenient(text ? text : "");
}

// The TITLE's text node, or null.
const GumboNode* findTitleNode(const GumboNode* root)
{
    if (!isHtmlRoot(root)) {
        KSLOG(TL_ERROR, L"findTitleNode:: Unable to find HTML node elements");
        KSLOG(TL_ERROR, L"findTitleNode:: Unable to find the HTML page title");
        return nullptr;
    }
    const GumboNode* head = firstChildWithTag(root, GUMBO_TAG_HEAD);
    if (!head) {
        KSLOG(TL_ERROR, L"findTitleNode:: Unable to find the HTML page title");
        return nullptr;
    }
    const GumboNode* title = firstChildWithTag(head, GUMBO_TAG_TITLE);
    // The one failure that is not logged here; getAllLinkInfo logs an error for any null result.
    if (!title)
        return nullptr;
    // An empty TITLE has no child node at all, so this test must come before child(title, 0).
    if (title->v.element.children.length != 1) {
        KSLOG(TL_ERROR, L"findTitleNode::  HTML page title is empty");
        return nullptr;
    }
    const GumboNode* text = child(title, 0);
    // gumbo gives text made only of blanks its own node type; such a title is accepted, and both
    // types keep their text in v.text.
    if (text->type != GUMBO_NODE_TEXT && text->type != GUMBO_NODE_WHITESPACE) {
        KSLOG(TL_ERROR, L"findTitleNode::  HTML page title is empty");
        return nullptr;
    }
    KSLOG(TL_INFO, L"SSO Custom Mode: %ws", textForLog(text->v.text.text));
    return text;
}

// Logs every title of the first HEAD.
void findTitle(const GumboNode* root)
{
    if (!isHtmlRoot(root)) {
        KSLOG(TL_ERROR, L"findTitle:: Unable to find HTML node elements");
        KSLOG(TL_ERROR, L"findTitle:: Unable to find the HTML page title");
        return;
    }
    const GumboNode* head = firstChildWithTag(root, GUMBO_TAG_HEAD);
    if (!head) {
        KSLOG(TL_ERROR, L"findTitle:: Unable to find the HTML page title");
        return;
    }
    // Unlike findTitleNode this goes on after a good title, but the first empty one ends the loop.
    // Nothing is returned, so the outcome has no effect on the forms collected afterwards.
    for (unsigned i = 0; i < head->v.element.children.length; ++i) {
        const GumboNode* title = child(head, i);
        if (!isTag(title, GUMBO_TAG_TITLE))
            continue;
        if (title->v.element.children.length != 1 ||
            (child(title, 0)->type != GUMBO_NODE_TEXT && child(title, 0)->type != GUMBO_NODE_WHITESPACE)) {
            KSLOG(TL_ERROR, L"findTitle::  HTML page title is empty");
            return;
        }
        KSLOG(TL_INFO, L"SSO Custom Mode: %ws", textForLog(child(title, 0)->v.text.text));
    }
}

// Inputs, links and buttons of a subtree in document order. With linkTitles,
// a link without a title takes the text of its first child.
void collectElements(const GumboNode* node, HtmlFormInfo& record, bool linkTitles, int depth = 0)
{
    if (!isElement(node) || depth > 512) // gumbo nests at most a few hundred deep; stay bounded
        return;
    for (unsigned i = 0; i < node->v.element.children.length; ++i) {
        const GumboNode* c = child(node, i);
        // Text and comment nodes have no element part, so they must be skipped before the tag is
        // read.
        if (!isElement(c))
            continue;
        switch (c->v.element.tag) {
        case GUMBO_TAG_INPUT:
            record.inputs.push_back(attributesOf(c));
            break;
        case GUMBO_TAG_A: {
            HtmlAttributeMap link = attributesOf(c);
            if (linkTitles) {
                auto title = link.find("title");
                // A title that is present but blank-length counts as missing. With linkTitles, <a
                // href="/x">Help</a> gets the title "Help", while <a href="/x"><b>Help</b></a>
                // gets none, because its first child is an element.
                if ((title == link.end() || title->second.empty()) && c->v.element.children.length > 0 &&
                    child(c, 0)->type == GUMBO_NODE_TEXT)
                    link["title"] = child(c, 0)->v.text.text;
            }
            record.links.push_back(std::move(link));
            break;
        }
        case GUMBO_TAG_BUTTON:
            record.buttons.push_back(attributesOf(c));
            break;
        default:
            break;
        }
        // Runs for every element, matched or not, so an INPUT inside a link or button is found
        // too. Adding the parent before descending keeps each list in document order.
        collectElements(c, record, linkTitles, depth + 1);
    }
}

// FORM elements directly in the node or inside DIV and SPAN elements.
void getForms(const GumboNode* node, std::vector<HtmlFormInfo>& out, int depth = 0)
{
    if (depth > 512)
        return;
    for (unsigned i = 0; i < node->v.element.children.length; ++i) {
        const GumboNode* c = child(node, i);
        // A form is not searched for further forms; collectElements takes its whole subtree,
        // whatever tags lie between. Outside a form only DIV and SPAN are entered: body > div >
        // span > form is found, body > table > form is not.
        if (isTag(c, GUMBO_TAG_FORM)) {
            HtmlFormInfo record;
            record.attributes = attributesOf(c);
            collectElements(c, record, false);
            out.push_back(std::move(record));
        } else if (isTag(c, GUMBO_TAG_DIV) || isTag(c, GUMBO_TAG_SPAN)) {
            getForms(c, out, depth + 1);
        }
    }
}

} // namespace

HtmlScanner::~HtmlScanner()
{
    release();
}

void HtmlScanner::release()
{
    // The tree goes before the text its nodes point into. Clearing the pointer makes a later
    // collector see that there is no tree instead of using a freed one.
    releaseHtmlPage(output_);
    output_ = nullptr;
    page_.clear();
}

bool HtmlScanner::parse(std::string page)
{
    // An earlier tree must be gone before page_ is replaced, since its nodes still point into the
    // old text.
    release();
    page_ = std::move(page);
    // Parses the member, not the argument, because the text has to live as long as the tree.
    output_ = parseHtmlPage(page_);
    if (!output_ || !isHtmlRoot(output_->root)) {
        KSLOG(TL_ERROR, L"parse::Failed to parse the HTML file data");
        release();
        return false;
    }
    return true;
}

// Appends to out without clearing it. Without a tree, after a failed parse() or an earlier
// collection, it logs an error and adds nothing.
int HtmlScanner::getAllFormInfo(std::vector<HtmlFormInfo>& out)
{
    const GumboNode* root = output_ ? output_->root : nullptr;
    if (!isHtmlRoot(root)) {
        KSLOG(TL_ERROR, L"getAllFormInfo:: Unable to find HTML node elements");
        release();
        return 0;
    }
    findTitle(root);
    const GumboNode* body = findBodyNode(root);
    if (!body) {
        KSLOG(TL_ERROR, L"getAllFormInfo:: Unable to get HTML body node information");
        release();
        return 0;
    }
    getForms(body, out);
    release();
    return 0;
}

int HtmlScanner::getAllLinkInfo(std::vector<HtmlFormInfo>& out)
{
    const GumboNode* root = output_ ? output_->root : nullptr;
    if (!isHtmlRoot(root)) {
        KSLOG(TL_ERROR, L"getAllFormInfo:: Unable to find HTML node elements");
        release();
        return 0;
    }
    const GumboNode* title = findTitleNode(root);
    if (!title) {
        KSLOG(TL_ERROR, L"getAllLinkInfo:: Unable to get HTML body link information");
        release();
        return 0;
    }
    HtmlFormInfo record;
    // The title is copied into the record here, while the tree that owns the text still exists.
    record.attributes["title"] = title->v.text.text;
    // A page without a BODY still gives a record, holding just the title and empty lists.
    if (const GumboNode* body = findBodyNode(root))
        collectElements(body, record, true);
    out.push_back(std::move(record));
    release();
    return 0;
}
