// MuseScore scores (.mscx XML, .mscz ZIP archives) as one include: reading
// the score XML, finding and running the MuseScore program, the conversion
// to MIDI and the pitch listings, and the two interactive tools.
#pragma once

#include "command_lines.hpp"
#include "conversion.hpp"
#include "musescore.hpp"
#include "prompts.hpp"
#include "score_xml.hpp"
