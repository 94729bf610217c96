// Reading a SOAP fault of the BI server.
#pragma once
#include "ksobiee/BIError.h"
#include "ksobiee/XmlDocument.h"

// Decodes a fault or an HTML answer into the error object. Returns 0.
int parseSoapFault(XmlDocument& document, ErrorInfo* error);
