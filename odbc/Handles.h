// Every handle class of the ODBC surface (one header each) and the registry
// of issued handles (odbc/HandleBase.h, Note_handle_ownership).
#pragma once
#include "odbc/CKSodbcConnection.h"
#include "odbc/CKSodbcEnv.h"
#include "odbc/CKSodbcStatement.h"
#include "odbc/Descriptor.h"
#include "odbc/HandleBase.h"
