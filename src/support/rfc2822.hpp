#pragma once
// RFC 2822 date-times ("Tue, 1 Jul 2003 10:52:37 +0200"), as HTTP's Retry-After and Date carry
// them, to Unix seconds.

#include <cstdint>
#include <string_view>

#include "support/error.hpp"

namespace tarnell {

// "[day-name ","] day month-name year hour ":" minute [":" second] zone", where the zone is
// "+hhmm" or "-hhmm" or one of the obsolete names UT, GMT, EST, EDT, CST, CDT, MST, MDT, PST,
// PDT (single military letters count as +0000, as RFC 2822 advises). Names ignore case; a
// two-digit year is 19xx from 50 and 20xx below; a second of 60 counts as the next minute's
// first. Fails with "Некорректная дата RFC 2822".
Result<std::int64_t> parse_rfc2822(std::string_view text);

}  // namespace tarnell
