// Reading a JSON answer of a web server (an identity provider, the update
// check) into a property tree.
#pragma once
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>

// The deepest nesting of arrays and objects read. The tree's JSON reader
// descends one level of its own call stack per level of nesting, so a server
// nesting without end would overflow the stack of the client's process.
constexpr size_t kMaxJsonDepth = 64;

// True when the text nests arrays and objects deeper than limit (brackets
// inside strings do not count). One pass without recursion.
bool jsonNestsDeeperThan(const std::string& text, size_t limit = kMaxJsonDepth);

// Reads the text into tree; throws boost::property_tree::json_parser_error
// for a text that is not JSON or is nested deeper than kMaxJsonDepth.
void readJsonAnswer(const std::string& text, boost::property_tree::ptree& tree);
