// Records of the report metadata loading that the BI client fills for the
// reports pipeline: prompted columns and their groups.
#pragma once
#include <cstdint>
#include <map>
#include <string>

// One prompted column of a report: the subject area (or, from a replay file,
// the column text) the prompt belongs to and the column's formula.
struct PromptedFilter {
    int64_t groupNumber = 0; // not given by the server answer or the replay file
    std::wstring subjectArea;
    std::wstring formula;
    std::wstring extra;
    int64_t columnNumber = 0; // not given by the server answer or the replay file
};

// One prompted filter of a report: its subject area and how many prompted
// columns it contributed.
struct PromptFilterSet {
    std::wstring subjectArea;
    int32_t promptColumnCount = 0;
};

// One branch of a report's UNION, numbered from 1: the subject area of the
// prompted filter that matched the branch's table (empty when none) and how
// many of that filter's prompted columns the branch still has to add.
struct UnionBranchInfo {
    std::wstring subjectArea;
    int32_t outstanding = 0;
};
using UnionBranchTable = std::map<int32_t, UnionBranchInfo>;
