/*
 * Sorts failed requests by code text or error table row, and keeps the first failure of a thread
 * for the caller that builds an answer from several requests. The installed notes form a stack per
 * thread, linked through previous_, and recording and reading use only the innermost one. A
 * failure from a worker thread therefore has to be handed over as a RequestFailure.
 */
#include "ksobiee/BIError.h"

namespace
{
thread_local ScopedRequestFailureNote* installedNote = nullptr;
} // namespace

void classifyServerError(ErrorInfo& error)
{
    const std::wstring& code = error.codeText;
    auto has = [](const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; };
    if (code == L"ILQWWCUT")
        error.SetError(7);
    else if (code == L"12002")
        error.SetError(8);
    else if (code == L"12029")
        error.SetError(9);
    else if (code == L"OY6IVZ6M") {
        // The first match wins: details with both 46044 and 46008 give row 13. Without a match the
        // object stays unchanged.
        if (has(error.detailMessages, L"46044"))
            error.SetError(13);
        else if (has(error.detailMessages, L"46008"))
            error.SetError(12);
        else if (has(error.detailMessages, L"01089"))
            error.SetError(14);
        else if (has(error.detailMessages, L"15036"))
            error.SetError(16);
        else if (has(error.detailCodes, L"CYYBM6B7"))
            error.SetError(10);
    } else if (code == L"ACIOA5LN")
        error.SetError(11);
}

bool isTransportFailure(const ErrorInfo& error)
{
    if (error.codeText == L"12002" || error.codeText == L"12029")
        return true;
    // An object set from the table alone counts too, whatever its code text; definition may be
    // null.
    return error.definition && (error.definition->code == 8 || error.definition->code == 9);
}

bool isTimeoutFailure(const ErrorInfo& error)
{
    return error.codeText == L"12002" || (error.definition && error.definition->code == 8);
}

bool isLinkLostFailure(const ErrorInfo& error)
{
    return error.codeText == L"12152" || error.codeText == L"12029" ||
           (error.definition && error.definition->code == 9);
}

ScopedRequestFailureNote::ScopedRequestFailureNote() : previous_(installedNote)
{
    installedNote = this;
}

ScopedRequestFailureNote::~ScopedRequestFailureNote()
{
    // Notes must be destroyed in reverse order on the thread that made them, or installedNote
    // would point to a dead object.
    installedNote = previous_;
}

void noteRequestFailure(const std::wstring& action, const ErrorInfo& error)
{
    ScopedRequestFailureNote* note = installedNote;
    if (!note || note->noted_)
        return;
    note->noted_ = true;
    note->failure_.operation = !action.empty() && action[0] == L'#' ? action.substr(1) : action;
    note->failure_.error = error;
}

void noteRequestRefusal(const std::wstring& action, const std::wstring& subject, const ErrorInfo& error)
{
    RequestFailure failure;
    failure.operation = action;
    failure.error = error;
    failure.refused = true;
    failure.subject = subject;
    noteRequestFailure(failure);
}

void noteRequestFailure(const RequestFailure& failure)
{
    ScopedRequestFailureNote* note = installedNote;
    if (!note || note->noted_)
        return;
    note->noted_ = true;
    // The whole failure is copied first, then its operation is replaced, so "#logon" is kept as
    // "logon".
    note->failure_ = failure;
    const std::wstring& action = failure.operation;
    note->failure_.operation = !action.empty() && action[0] == L'#' ? action.substr(1) : action;
}

void noteRequestSubject(const std::wstring& subject)
{
    ScopedRequestFailureNote* note = installedNote;
    // This has an effect only after a failure was noted, and it never replaces a subject already
    // there.
    if (note && note->noted_ && note->failure_.subject.empty())
        note->failure_.subject = subject;
}

const RequestFailure* currentRequestFailure()
{
    // The pointer leads into the note itself and must not be used after that note is destroyed.
    return installedNote ? installedNote->failure() : nullptr;
}
