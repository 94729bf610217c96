/*
 * Parses pages with gumbo and lists the attribute values written in them with their byte
 * positions. The reader walks the tree, copies what it needs out of it, frees it and sorts the
 * result by position.
 */
#include "core/HtmlPage.h"

#include <gumbo.h>

#include <algorithm>

GumboInternalOutput* parseHtmlPage(const std::string& page)
{
    return gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
}

void releaseHtmlPage(GumboInternalOutput* output)
{
    if (output)
        gumbo_destroy_output(&kGumboDefaultOptions, output);
}

std::vector<HtmlAttributeText> readHtmlAttributes(const std::string& page)
{
    std::vector<HtmlAttributeText> out;
    GumboOutput* output = parseHtmlPage(page);
    if (!output)
        return out;
    const char* const begin = page.data();
    const char* const end = begin + page.size();
    // An explicit stack: a page's nesting may be deeper than the thread's stack.
    std::vector<const GumboNode*> pending{output->root};
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        // Text, comments and the like carry no attributes; a template is stored as an element and
        // is walked too.
        if (!node || (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE))
            continue;
        const GumboElement& element = node->v.element;
        std::string tag;
        // Gumbo has no name for an unknown tag, so it is cut from the source text and lowered by
        // hand: "<My-Tag a=1>" gives "my-tag".
        if (element.tag == GUMBO_TAG_UNKNOWN) {
            GumboStringPiece original = element.original_tag;
            gumbo_tag_from_original_text(&original);
            tag.assign(original.data ? original.data : "", original.data ? original.length : 0);
            std::transform(tag.begin(), tag.end(), tag.begin(),
                           [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        } else {
            tag = gumbo_normalized_tagname(element.tag);
        }
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            const GumboStringPiece& written = attribute->original_value;
            // Attributes the parser made up (no text in the page) have none.
            if (!written.data || written.length == 0 || written.data < begin || written.data + written.length > end)
                continue;
            HtmlAttributeText item;
            item.element = tag;
            item.name = attribute->name;
            item.value = attribute->value;
            // The parser's pieces point into the page's own bytes, so a subtraction gives the
            // offset: in <a href="x"> the value is at 8 with length 3, quotes included.
            item.at = static_cast<size_t>(written.data - begin);
            item.length = written.length;
            out.push_back(std::move(item));
        }
        // Pushed last to first, so that the first child is popped next.
        for (unsigned i = element.children.length; i > 0; --i)
            pending.push_back(static_cast<const GumboNode*>(element.children.data[i - 1]));
    }
    releaseHtmlPage(output);
    // Tree order can differ from page order, since HTML5 parsing moves misplaced elements, such as
    // content written directly inside a table.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    return out;
}
