// The program's side of detail::AdjustTable: the pinned table as built.
// Kept alone in its file so that a test program can link its own.
#include "assets/table.h"

namespace assets::detail {

void AdjustTable(Asset&, std::vector<Runtime>&) {}

}  // namespace assets::detail
