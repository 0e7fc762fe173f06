// Moving a station's media from the folder an earlier configuration kept it in.
#pragma once

#include <stop_token>
#include <string>

#include "common/error.h"

namespace orvek::media {

// Moves every file of from into to (renamed on one file system, else copied, flushed and then
// removed), one file at a time so that a stop or a crash leaves each file whole in one of the
// two folders; the next call goes on where it ended. A file that to already holds stays there and
// the earlier copy goes. from is removed once empty. Returns how many files were moved; a
// missing from moves none.
Result<int> moveEarlierCache(const std::string& from, const std::string& to, std::stop_token stop);

} // namespace orvek::media
