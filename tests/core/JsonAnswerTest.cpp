// JSON answers of web servers: nesting is bounded before the tree's
// recursive reader descends.
#include "core/JsonAnswer.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(JsonAnswerTest, NestingIsCountedOutsideStrings)
{
    struct Case {
        const char* text;
        bool tooDeep; // with a limit of 2
    };
    // Depth counts brackets open at once: {"a":[1,2]} reaches 2 and passes, the object inside the
    // array makes 3, and the siblings in [[],[],{}] never add up. An escaped quote does not end a
    // string, and [[[ counts though unclosed.
    const Case cases[] = {
        {R"({"a":[1,2]})", false},      {R"({"a":[{"b":1}]})", true},         {R"([[],[],{}])", false},
        {R"({"a":"[[[[{{{{"})", false}, {R"({"a":"\"[[[[","b":[1]})", false}, {R"([[[)", true},
        {"plain text", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jsonNestsDeeperThan(c.text, 2), c.tooDeep) << c.text;
}

TEST(JsonAnswerTest, AHostileAnswerIsAnErrorNotACrash)
{
    boost::property_tree::ptree tree;
    // Each '[' opens one more level, so a recursive reader without a bound would go 200000 calls
    // deep before it met the missing end.
    EXPECT_THROW(readJsonAnswer(std::string(200000, '['), tree), boost::property_tree::json_parser_error);
    EXPECT_THROW(readJsonAnswer(std::string(100000, '{'), tree), boost::property_tree::json_parser_error);
    // An ordinary answer, two levels deep, must still parse into the tree the failed calls were
    // given.
    readJsonAnswer(R"({"stat":"OK","response":{"result":"SUCCESS"}})", tree);
    EXPECT_EQ(tree.get<std::string>("response.result"), "SUCCESS");
}

} // namespace
