// pack's reading of its text lines, which send shares: each line packed as it is read, a bad
// line reported with its number and nothing of it written.
#pragma once

#include "text.h"
#include "writer.h"

#include <cstdint>
#include <string>

namespace qxmsg_tool {

// Packs every line that `lines` hands out into `writer`. Each bad line is reported on standard
// error as "WHO: NAME:LINE: why", and their count at the end; returns how many there were.
uint64_t pack_lines(TextReader &lines, StreamWriter &writer, const char *who,
                    const std::string &name);

} // namespace qxmsg_tool
