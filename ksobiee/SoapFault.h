// Reading a SOAP fault of the BI server.
#pragma once
#include "ksobiee/BIError.h"
#include "ksobiee/XmlDocument.h"

// Decodes a fault or an HTML answer into the error object. Returns 0.
int parseSoapFault(XmlDocument& document, ErrorInfo* error);

// An answer that holds neither what the request asked for nor a SOAP fault
// (a sign-on page, a proxy's page, a compressed, cut or garbled body): unless
// the error already says something, its message says what came back, to
// which request ("the query", "the logon") and from where ("host:port").
void describeUnreadAnswer(ErrorInfo& error, const std::string& answer, const std::string& where,
                          const std::string& request);
