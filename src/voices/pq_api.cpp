/*
 * Binds each libpq entry point the PostgreSQL store calls to its field in a PqApi, through a table
 * pairing symbol names with fields that base::BindLibrary resolves against kPqLib; Pq() does this
 * once per process and hands every caller the same result.
 */
#include "voices/pq_api.h"

#include "base/dynlib.h"

namespace voices {
namespace {

// Instantiates base::BindSlot for the member pointer Slot, so each table row names its field only
// once and stays constexpr.
template <auto Slot>
constexpr base::SymbolBinding<PqApi> row(const char* symbol) {
  return {symbol, &base::BindSlot<Slot, PqApi>};
}

constexpr base::SymbolBinding<PqApi> kTable[] = {
    row<&PqApi::connectdb>("PQconnectdb"),
    row<&PqApi::status>("PQstatus"),
    row<&PqApi::errorMessage>("PQerrorMessage"),
    row<&PqApi::finish>("PQfinish"),
    row<&PqApi::exec>("PQexec"),
    row<&PqApi::execParams>("PQexecParams"),
    row<&PqApi::resultStatus>("PQresultStatus"),
    row<&PqApi::resultErrorMessage>("PQresultErrorMessage"),
    row<&PqApi::clear>("PQclear"),
    row<&PqApi::ntuples>("PQntuples"),
    row<&PqApi::getvalue>("PQgetvalue"),
    row<&PqApi::getlength>("PQgetlength"),
    row<&PqApi::cmdTuples>("PQcmdTuples"),
    row<&PqApi::socket>("PQsocket"),
    row<&PqApi::consumeInput>("PQconsumeInput"),
    row<&PqApi::notifies>("PQnotifies"),
    row<&PqApi::freemem>("PQfreemem"),
};

}  // namespace

const base::Result<PqApi>& Pq() {
  // A function-local static is initialised once even under concurrent first calls, so a failed
  // load stays cached and is never retried.
  static const base::Result<PqApi> api = base::BindLibrary(kPqLib, kTable);
  return api;
}

}  // namespace voices
