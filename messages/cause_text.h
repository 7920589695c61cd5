// The causes of failures in the tools' French, without accents.
#pragma once

#include "platform/failure_cause.h"

namespace voxa {

// The cause in parentheses with a blank before them, to follow a message:
// " (trop de fichiers ouverts)"; "" for none.
const char* cause_text(FailureCause cause);

}  // namespace voxa
