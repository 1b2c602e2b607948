// The entry points of libpq the PostgreSQL store uses, opened at run time
// by soname on first use (base/dynlib.h), so that only a server with a
// PostgreSQL store loads the library.
#pragma once

#include <libpq-fe.h>

#include "base/error.h"

namespace voices {

inline constexpr const char* kPqLib = "libpq.so.5";

struct PqApi {
  decltype(&PQconnectdb) connectdb = nullptr;
  decltype(&PQstatus) status = nullptr;
  decltype(&PQerrorMessage) errorMessage = nullptr;
  decltype(&PQfinish) finish = nullptr;
  decltype(&PQexec) exec = nullptr;
  decltype(&PQexecParams) execParams = nullptr;
  decltype(&PQresultStatus) resultStatus = nullptr;
  decltype(&PQresultErrorMessage) resultErrorMessage = nullptr;
  decltype(&PQclear) clear = nullptr;
  decltype(&PQntuples) ntuples = nullptr;
  decltype(&PQgetvalue) getvalue = nullptr;
  decltype(&PQgetlength) getlength = nullptr;
  decltype(&PQcmdTuples) cmdTuples = nullptr;
  decltype(&PQsocket) socket = nullptr;
  decltype(&PQconsumeInput) consumeInput = nullptr;
  decltype(&PQnotifies) notifies = nullptr;
  decltype(&PQfreemem) freemem = nullptr;
};

// The bound API, loaded once per process. Error: "libpq.so.5: <why>".
const base::Result<PqApi>& Pq();

}  // namespace voices
