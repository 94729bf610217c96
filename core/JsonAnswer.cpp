/*
 * Scans a JSON text for its nesting depth before handing it to Boost's recursive reader.
 */
#include "core/JsonAnswer.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

bool jsonNestsDeeperThan(const std::string& text, size_t limit)
{
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character, a quote included
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[1]]" passes and "[[[" stops at its third bracket.
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket with nothing open is ignored, as the unsigned depth would wrap;
            // bad syntax is left to the parser.
            --depth;
        }
    }
    return false;
}

void readJsonAnswer(const std::string& text, boost::property_tree::ptree& tree)
{
    if (jsonNestsDeeperThan(text))
        throw boost::property_tree::json_parser_error(
            "arrays and objects nested more than " + std::to_string(kMaxJsonDepth) + " levels deep", "", 0);
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
}
